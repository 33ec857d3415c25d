/*
 * Checks, as plain string functions without disk or database, how conflict copy names, numbered
 * names and space folder names are built. The tables spell out one shape: stem, conflict suffix
 * with device and local time, optional number, extension. A suffix that is recognised at the end
 * of the stem gets replaced by the next copy name, so recognition and building have to agree on
 * the wording in both languages. Lengths are counted in UTF-8 bytes and capped at kMaxNameBytes,
 * which is why many inputs use two-, three- and four-byte characters.
 */
#include "engine/conflicts/conflict_names.hpp"

#include <gtest/gtest.h>

#include <string>

#include "values/timestamp.hpp"
#include "wire/json_write.hpp"

namespace zimbrel::core::engine {
namespace {

// 2024-05-06 14:07, as local wall time.
constexpr Micros kLocal = 1'715'004'420'000'000;
// Closes the suffix after the device: 19 bytes. With the 16 bytes of " (conflict from " it makes
// 35 bytes around the device name, the figure behind the length cases below.
const std::string kTail = ", 2024-05-06 14.07)";

// Counts units, not bytes: repeat("é", 30) is 30 characters but 60 bytes.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out.append(unit);
  return out;
}

// The result is the byte offset of the space before "(", so "report (conflict from ..." gives 6.
// The date and time must match digit for digit, capitals matter, and the suffix must end the
// string, so a name that still carries its extension gives nothing. In the last row the inner
// marker has no device; the outer one at 1 then counts, with "a (conflict from " as its device.
TEST(FindConflictSuffix, RecognisesOnlyAWholeTrailingSuffixWithADevice) {
  struct Case {
    std::string name;
    std::optional<std::size_t> at;
  } cases[] = {
      {"report (conflict from laptop, 2024-05-06 14.07)", 6},
      {"report (conflict van laptop, 2024-05-06 14.07)", 6},
      {" (conflict from laptop, 2024-05-06 14.07)", 0},
      {"report (conflict from laptop, 2024-05-06 14.07).pdf", std::nullopt},
      {"report (conflict from laptop, 2024-05-06 14.07) draft", std::nullopt},
      {"report (conflict from , 2024-05-06 14.07)", std::nullopt},  // no device character
      {"(conflict from laptop, 2024-05-06 14.07)", std::nullopt},   // no space before "("
      {"x (conflict from laptop, 2024-5-06 14.07)", std::nullopt},
      {"x (conflict from laptop, 2024-05-06 14:07)", std::nullopt},
      {"x (conflict from laptop, 2024-05-O6 14.07)", std::nullopt},
      {"x (Conflict from laptop, 2024-05-06 14.07)", std::nullopt},
      {"", std::nullopt},
      {kTail, std::nullopt},
      // The later of the two wordings wins.
      {"a (conflict van x (conflict from y, 2024-05-06 14.07)", 17},
      {"a (conflict from x (conflict van y, 2024-05-06 14.07)", 18},
      // A marker with nothing after it does not count; an earlier one that has a device does.
      {"x (conflict from a (conflict from , 2024-05-06 14.07)", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_conflict_suffix(c.name), c.at);
  }
}

// The new suffix goes before the last dot: "archive.tar.gz" keeps ".gz" behind it, and "Dr. Smith,
// ..." is split after "Dr". A leading dot starts no extension, so ".profile" is all stem. An old
// suffix in either language is dropped first. For "v1.2 (conflict from desk, 2024-05-01 09.00)" it
// has to be found on the whole name before any split, because the last dot there is the one in
// "09.00".
TEST(ConflictCopyName, FollowsTheGrammarInBothLanguages) {
  struct Case {
    std::string name;
    std::string device;
    bool english;
    std::string expected;
  } cases[] = {
      {"report.pdf", "laptop", true, "report (conflict from laptop, 2024-05-06 14.07).pdf"},
      {".profile", "laptop", true, ".profile (conflict from laptop, 2024-05-06 14.07)"},
      {"README", "laptop", true, "README (conflict from laptop, 2024-05-06 14.07)"},
      {"archive.tar.gz", "laptop", true, "archive.tar (conflict from laptop, 2024-05-06 14.07).gz"},
      {"report (conflict from desk, 2024-05-01 09.00).pdf", "laptop", true,
       "report (conflict from laptop, 2024-05-06 14.07).pdf"},
      {"notes (conflict from desk, 2024-05-01 09.00)", "laptop", true,
       "notes (conflict from laptop, 2024-05-06 14.07)"},
      {"v1.2 (conflict from desk, 2024-05-01 09.00)", "laptop", true,
       "v1.2 (conflict from laptop, 2024-05-06 14.07)"},
      {"report.pdf", "laptop", false, "report (conflict van laptop, 2024-05-06 14.07).pdf"},
      {"report (conflict from laptop, 2024-05-06 14.07).pdf", "laptop", false,
       "report (conflict van laptop, 2024-05-06 14.07).pdf"},
      // A suffix in the middle is text like any other.
      {"a (conflict from x, 2024-05-06 14.07) draft.txt", "laptop", true,
       "a (conflict from x, 2024-05-06 14.07) draft (conflict from laptop, 2024-05-06 14.07).txt"},
      // Not recognised without a device, so kept.
      {"a (conflict from , 2024-05-01 09.00).txt", "pc", true,
       "a (conflict from , 2024-05-01 09.00) (conflict from pc, 2024-05-06 14.07).txt"},
      {"a.txt", std::string("my/pc\0x", 7), true,
       "a (conflict from my_pc_x, 2024-05-06 14.07).txt"},
      {"Dr. Smith, minutes of the March meeting", "laptop", true,
       "Dr (conflict from laptop, 2024-05-06 14.07). Smith, minutes of the March meeting"},
  };
  // The time passed in is already local, so no zone is applied here. The device "my/pc\0x" is
  // built with an explicit length of 7 to keep its NUL byte; both the slash and the NUL come out
  // as underscores.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(conflict_copy_name(c.name, c.device, kLocal, c.english), c.expected);
  }
}

// Shows what gives way when a name is too long: the stem first, then the device down to one
// character, then the extension. With 80 "€" as device and ".pdfx", 255 - 35 - 5 leaves 215 bytes;
// 71 characters take 213, and the 2 bytes left over hold "re" of the stem. With "Dr." and 250 "x"
// the stem vanishes, the device shrinks to "l", and 255 - 36 - 1 leaves 218 bytes of extension.
TEST(ConflictCopyName, CutsToTwoHundredFiftyFiveBytesAtCharacterBoundaries) {
  const std::string ext8 = ".abcdefgh";  // with "laptop" the suffix is 50 bytes
  const std::string label = " (conflict from ";
  struct Case {
    std::string what;
    std::string name;
    std::string device;
    std::string expected;
  } cases[] = {
      {"a 250-byte stem before a 50-byte suffix keeps 205 bytes", repeat("a", 250) + ext8, "laptop",
       repeat("a", 205) + label + "laptop" + kTail + ext8},
      {"a two-byte character on the cut goes whole", repeat("a", 204) + repeat("é", 30) + ext8,
       "laptop", repeat("a", 204) + label + "laptop" + kTail + ext8},
      {"a suffix of exactly 255 bytes stands alone", "report.pdf", repeat("d", 216),
       label + repeat("d", 216) + kTail + ".pdf"},
      {"a 256-byte suffix loses one device byte", "report.pdf", repeat("d", 217),
       label + repeat("d", 216) + kTail + ".pdf"},
      {"the device is cut at a character boundary", "report.pdfx", repeat("€", 80),
       "re" + label + repeat("€", 71) + kTail + ".pdfx"},
      {"a huge device is cut to what is left", "r.x", repeat("😀", 300),
       "r" + label + repeat("😀", 54) + kTail + ".x"},
      {"the device keeps one character, then the extension is cut", "Dr." + repeat("x", 250),
       "laptop", label + "l" + kTail + "." + repeat("x", 218)},
      {"a multi-byte extension is cut whole", "a." + repeat("é", 150), "pc",
       label + "p" + kTail + "." + repeat("é", 109)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string got = conflict_copy_name(c.name, c.device, kLocal, true);
    EXPECT_EQ(got, c.expected);
    // The limit need not be reached: cutting before a two-byte character at byte 205 leaves 204
    // bytes of stem and a name of 254 bytes.
    EXPECT_LE(got.size(), kMaxNameBytes);
  }
}

// Runs each mix of character width, stem, device and extension length through the builder, then
// feeds the result back in. This covers cuts that the table above does not list, where a suffix
// damaged by cutting would no longer be recognised on the second pass.
TEST(ConflictCopyName, EveryResultIsOneValidNameThatIsRecognisedAgain) {
  const std::string units[] = {"a", "é", "€", "😀"};
  for (const auto& unit : units) {
    for (std::size_t stem : {0u, 1u, 100u, 300u}) {
      for (std::size_t device : {1u, 50u, 250u}) {
        for (std::size_t ext : {0u, 3u, 100u, 300u}) {
          // An extension length of 0 leaves out the dot too, so the name is then all stem. The
          // leading "n" keeps the dot from being the first character when the stem length is 0.
          const std::string name = "n" + repeat(unit, stem) + (ext ? "." + repeat(unit, ext) : "");
          const std::string dev = repeat(unit, device);
          SCOPED_TRACE(::testing::Message() << unit << " " << stem << " " << device << " " << ext);
          // An odd device length selects the Dutch wording, so the length 1 makes a Dutch suffix
          // that the English second pass has to replace; 50 and 250 start out in English.
          const std::string got = conflict_copy_name(name, dev, kLocal, device % 2 == 0);
          EXPECT_LE(got.size(), kMaxNameBytes);
          EXPECT_TRUE(wire::is_valid_utf8(got));
          // Copying the copy replaces the suffix instead of stacking a second one.
          const std::string again = conflict_copy_name(got, dev, kLocal, true);
          EXPECT_LE(again.size(), kMaxNameBytes);
          // Both wordings share " (conflict", so the first and last positions differ as soon as
          // two suffixes are stacked.
          EXPECT_EQ(again.find(" (conflict"), again.rfind(" (conflict"));
        }
      }
    }
  }
}

// A number of one to four digits at the end of the stem is replaced; "(12345)", "(x1)" and "()"
// are ordinary text and get a number behind them. With whole set, a dot starts no extension, so
// "photos.2024" becomes "photos.2024 (2)". The dot inside a conflict suffix's time is no extension
// either. For the largest number, 255 - 13 - 1 leaves 241 bytes: 120 "é" take 240 and the last
// byte holds the "a", whereas 250 "x" use up all the room and the stem goes.
TEST(NumberedName, ReplacesAnOldNumberAndKeepsTheExtension) {
  const std::string copy = "notes (conflict from laptop, 2024-05-06 14.07)";
  struct Case {
    std::string name;
    std::uint32_t n;
    bool whole;
    std::string expected;
  } cases[] = {
      {"report.pdf", 2, false, "report (2).pdf"},
      {"report (2).pdf", 3, false, "report (3).pdf"},
      {"report (9999).pdf", 2, false, "report (2).pdf"},
      {"report (12345).pdf", 2, false, "report (12345) (2).pdf"},
      {"photos.2024", 2, true, "photos.2024 (2)"},
      {"photos.2024", 2, false, "photos (2).2024"},
      {"Docs (999)", 1000, true, "Docs (1000)"},
      {".profile", 2, false, ".profile (2)"},
      {"(7)", 2, true, "(7) (2)"},
      {" (7)", 2, true, " (7) (2)"},  // the " (" starts the name
      {"a (x1)", 2, true, "a (x1) (2)"},
      {"a ()", 2, true, "a () (2)"},
      {copy + ".txt", 2, false, copy + " (2).txt"},
      {copy, 2, false, copy + " (2)"},
      {repeat("a", 260), 2, true, repeat("a", 251) + " (2)"},
      {"a." + repeat("x", 299), 2, false, " (2)." + repeat("x", 250)},
      {"a." + repeat("é", 150), 4294967295u, false, "a (4294967295)." + repeat("é", 120)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = numbered_name(c.name, c.n, c.whole);
    EXPECT_EQ(got, c.expected);
    EXPECT_LE(got.size(), kMaxNameBytes);
  }
}

// The result must work as a single path component. Slashes, backslashes and NUL become
// underscores, and the empty name, "." and "..", which cannot name a new folder, become "_". "..."
// is an ordinary name and stays. 200 "é" are 400 bytes and are cut to 127 characters, 254 bytes,
// since a 128th would need byte 256.
TEST(SpaceFolderComponent, GivesOneFolderNameForEverySpaceName) {
  struct Case {
    std::string name;
    std::string expected;
  } cases[] = {
      {"Design", "Design"},
      {"A/B", "A_B"},
      {"a\\b", "a_b"},
      {std::string("a\0b", 3), "a_b"},
      {"Team: Sales", "Team: Sales"},
      {"", "_"},
      {".", "_"},
      {"..", "_"},
      {"...", "..."},
      {repeat("é", 200), repeat("é", 127)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(space_folder_component(c.name), c.expected);
  }
  // The characters to replace are passed as separate arguments, so the caller decides which ones
  // count.
  EXPECT_EQ(replace_with_underscore("a/b\\c", '/', '\\', '\0'), "a_b_c");
}

}  // namespace
}  // namespace zimbrel::core::engine
