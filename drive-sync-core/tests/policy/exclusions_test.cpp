/*
 * Checks how exclusion settings become a compiled form and how that form decides whether an item
 * stays local. Stored patterns and folders are split, normalised and capped once by
 * compile_eviction_settings. resolve_effective_pin then weighs an item's own pin against the
 * compiled rules and the save-space mode. The path helpers are tested on their own first, because
 * folder matching relies on their idea of a segment.
 */
#include "policy/exclusions.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zimbrel::core::policy {
namespace {

using store::Pin;

// Backslashes count as separators, and empty and "." segments are dropped, so "/a//b/./c/" becomes
// "a/b/c". A ".." is kept and not resolved, and letter case is kept too. A path without a named
// segment becomes empty.
TEST(NormalizeFolderPath, KeepsOnlyNamedSegments) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Docs", "Docs"},
      {"\\Docs\\Old\\", "Docs/Old"},
      {"/a//b/./c/", "a/b/c"},
      {"a/../b", "a/../b"},
      {"/", ""},
      {".", ""},
      {"", ""},
      {"Ab/CD", "Ab/CD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_folder_path(c.in), c.out);
  }
}

// Whole segments are compared, with case: "Docs" covers "Docs/a/b.txt" but neither "Docs2/a" nor
// "docs/a". The path may be untidy, as "./Docs//x" shows. A parent of an excluded folder is not
// itself excluded, so "Team" is not under "Team/Shared".
TEST(UnderExcludedFolder, MatchesTheFolderAndWhatLiesBelow) {
  const std::vector<std::string> folders = {"Docs", "Team/Shared"};
  struct Case {
    std::string path;
    bool under;
  } cases[] = {
      {"Docs", true},      {"Docs/a/b.txt", true},  {"Docs2/a", false},      {"docs/a", false},
      {"./Docs//x", true}, {"Team/Shared/y", true}, {"Team/Sharedx", false}, {"Team", false},
      {"", false},         {"Docs/\xff", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(under_excluded_folder(folders, c.path), c.under);
  }
  EXPECT_FALSE(under_excluded_folder({}, "Docs"));
  // Invalid bytes are compared as U+FFFD.
  EXPECT_TRUE(under_excluded_folder({"\xef\xbf\xbd"}, "\xff/a"));
}

TEST(CompileEvictionSettings, SplitsPatternsAndNormalisesFolders) {
  // The blank pattern and the folders "/" and "." come to nothing and leave no entry. Patterns are
  // lower-cased, while folders keep their case because they are compared with case.
  const ExclusionSet set{.max_size = 5,
                         .patterns = {"*.iso;*.img", " ", "*.Bak"},
                         .folders = {"\\Docs\\Old\\", "/", ".", "Music"}};
  const EvictionSettings s = compile_eviction_settings(set, 30, true);
  EXPECT_EQ(s.max_size, 5u);
  EXPECT_EQ(s.patterns, (std::vector<CompiledPattern>{U"*.iso", U"*.img", U"*.bak"}));
  EXPECT_EQ(s.folders, (std::vector<std::string>{"Docs/Old", "Music"}));
  EXPECT_EQ(s.dehydrate_days, 30u);
  EXPECT_TRUE(s.save_space);

  ExclusionSet big;
  // Each entry holds two patterns, so 1100 entries give 2200. The cap counts patterns after
  // splitting: ending at b511 means that 512 pairs, or 1024 patterns, were kept. The 1100 folders
  // exceed the same cap.
  for (int i = 0; i < 1100; ++i) {
    big.patterns.push_back("a" + std::to_string(i) + ";b" + std::to_string(i));
    big.folders.push_back("f" + std::to_string(i));
  }
  const EvictionSettings capped = compile_eviction_settings(big, 0, false);
  EXPECT_EQ(capped.patterns.size(), kMaxExclusionEntries);
  EXPECT_EQ(capped.patterns.back(), U"b511");
  EXPECT_EQ(capped.folders.size(), kMaxExclusionEntries);
}

TEST(ResolveEffectivePin, FirstHitWins) {
  // Save-space is off here, so an OnlineOnly result in these cases comes from the size, a pattern
  // or a folder.
  const EvictionSettings excluding = compile_eviction_settings(
      {.max_size = 1000, .patterns = {"*.iso"}, .folders = {"Docs"}}, 0, false);
  const EvictionSettings saving = compile_eviction_settings({}, 0, true);
  const EvictionSettings nothing;
  // An explicit pin wins over everything else, and Inherit counts as no pin. Size and name
  // patterns apply to files only, whereas folder exclusion and save-space apply to folders as
  // well. The limit is inclusive: 1000 bytes stay local, 1001 do not. A size of -1 must stay below
  // the limit, which a plain conversion to unsigned would break. A name that isn't UTF-8 matches
  // no pattern, even with a fitting ".iso" ending.
  struct Case {
    const char* name;
    // A reference, so the settings must outlive the table; they are locals declared before it.
    const EvictionSettings& settings;
    std::optional<Pin> pin;
    std::string path;
    bool is_file;
    std::int64_t size;
    Pin expected;
  } cases[] = {
      {"nothing applies", nothing, std::nullopt, "a/b.txt", true, 5, Pin::AlwaysLocal},
      {"inherit counts as none", saving, Pin::Inherit, "a", true, 0, Pin::OnlineOnly},
      {"save-space mode", saving, std::nullopt, "a", false, 0, Pin::OnlineOnly},
      {"explicit pin beats save-space", saving, Pin::AlwaysLocal, "a", true, 0, Pin::AlwaysLocal},
      {"explicit pin beats a folder", excluding, Pin::AlwaysLocal, "Docs/a", true, 0,
       Pin::AlwaysLocal},
      {"explicit online-only", nothing, Pin::OnlineOnly, "a", true, 0, Pin::OnlineOnly},
      {"exactly max_size", excluding, std::nullopt, "a.bin", true, 1000, Pin::AlwaysLocal},
      {"one byte more", excluding, std::nullopt, "a.bin", true, 1001, Pin::OnlineOnly},
      {"negative size", excluding, std::nullopt, "a.bin", true, -1, Pin::AlwaysLocal},
      {"folder over max_size", excluding, std::nullopt, "big", false, 5000, Pin::AlwaysLocal},
      {"file name pattern", excluding, std::nullopt, "x/DISK.ISO", true, 0, Pin::OnlineOnly},
      {"folder name pattern", excluding, std::nullopt, "x/disk.iso", false, 0, Pin::AlwaysLocal},
      {"pattern on the last component only", excluding, std::nullopt, "a.iso/b", true, 0,
       Pin::AlwaysLocal},
      {"name ending in ..", excluding, std::nullopt, "x/..", true, 0, Pin::AlwaysLocal},
      {"name not UTF-8", excluding, std::nullopt, "\xff.iso", true, 0, Pin::AlwaysLocal},
      {"excluded folder itself", excluding, std::nullopt, "Docs", false, 0, Pin::OnlineOnly},
      {"file under an excluded folder", excluding, std::nullopt, "Docs/a/b", true, 0,
       Pin::OnlineOnly},
      {"similar folder", excluding, std::nullopt, "Docs2/a", true, 0, Pin::AlwaysLocal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_effective_pin(c.settings, c.pin, c.path, c.is_file, c.size), c.expected);
  }
}

}  // namespace
}  // namespace zimbrel::core::policy
