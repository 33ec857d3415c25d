/*
 * Holds fixed pools of file and folder names, and string functions over names and paths: composing
 * letters, undoing a conflict copy's name, swapping the first letter's case, cutting and testing
 * paths. They work on their arguments and constant tables alone, so they need no order of calls.
 * Paths separate their parts with '/', and is_space_root builds on within, which compares whole
 * parts and not mere prefixes.
 */
#include "names.hpp"

#include <array>
#include <utility>

namespace zimbrel::scenario {
namespace {

// The composed and decomposed spellings differ as bytes but come out equal from composed(). A new
// decomposed letter here needs its pair in kCompositions, or composed() leaves it as it is.
constexpr std::array<std::string_view, 12> kFileNames = {
    "a.txt",
    "b c.txt",
    "notes.md",
    "r\u00e9sum\u00e9.txt",    // composed
    "re\u0301sume\u0301.txt",  // the same name decomposed
    "\u00dcber uns.bin",
    "x.y.z",
    ".dotfile",
    "data.tar.gz",
    "ma\u00f1ana.txt",
    "Report.PDF",
    "big.bin",
};

constexpr std::array<std::string_view, 6> kFolderNames = {
    "docs", "sub dir", "\u00c4rger", "A\u0308rger", "d.e", "2024",
};

// Decomposed letters of the pools and their composed forms, in both letter cases: a rename to
// the case-swapped name (case_swapped) turns "A\u0308rger" into "a\u0308rger".
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kCompositions = {{
    {"e\u0301", "\u00e9"},
    {"E\u0301", "\u00c9"},
    {"u\u0308", "\u00fc"},
    {"U\u0308", "\u00dc"},
    {"a\u0308", "\u00e4"},
    {"A\u0308", "\u00c4"},
    {"n\u0303", "\u00f1"},
    {"N\u0303", "\u00d1"},
}};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether `text` at `at` is ", YYYY-MM-DD HH.MM)".
bool stamp_at(std::string_view text, std::size_t at) {
  // A '0' stands for any digit, the rest must match as written. Only the shape counts: ",
  // 9999-99-99 99.99)" passes too.
  constexpr std::string_view kForm = ", 0000-00-00 00.00)";
  if (text.size() < at + kForm.size()) return false;
  for (std::size_t i = 0; i < kForm.size(); ++i) {
    const char want = kForm[i];
    const char got = text[at + i];
    if (want == '0' ? !is_digit(got) : want != got) return false;
  }
  return true;
}

}  // namespace

std::span<const std::string_view> file_names() { return kFileNames; }
std::span<const std::string_view> folder_names() { return kFolderNames; }

std::string composed(std::string_view text) {
  std::string out(text);
  for (const auto& [from, to] : kCompositions) {
    // The search goes on behind the letter just put in, since in UTF-8 the text shrinks there from
    // three bytes to two.
    for (auto at = out.find(from); at != std::string::npos; at = out.find(from, at)) {
      out.replace(at, from.size(), to);
      at += to.size();
    }
  }
  return out;
}

std::optional<std::string> conflict_original(std::string_view name) {
  for (std::string_view marker : {" (conflict from ", " (conflict van "}) {
    // The last marker counts: a copy of a copy with the same wording loses only its outer suffix.
    const auto start = name.rfind(marker);
    if (start == std::string_view::npos) continue;
    // The device name may hold ", ": the stamp is the last ", " followed by a date.
    for (auto comma = name.size(); comma > start + marker.size();) {
      // Starting at comma - 1 moves the search left each round, so a ", " without a stamp is
      // passed over once.
      comma = name.rfind(", ", comma - 1);
      if (comma == std::string_view::npos || comma <= start + marker.size()) break;
      if (!stamp_at(name, comma)) continue;
      // The stamp form is 19 characters long with its bracket, so `rest` is at what follows it,
      // such as " (2).txt" or ".txt".
      std::size_t rest = comma + 19;
      // A numbered copy: " (N)" before the extension.
      if (rest + 3 < name.size() && name.substr(rest, 2) == " (") {
        std::size_t digits = rest + 2;
        while (digits < name.size() && is_digit(name[digits])) ++digits;
        // Without a digit and a closing bracket the text is part of the name and stays: " (x).txt"
        // is kept whole.
        if (digits > rest + 2 && digits < name.size() && name[digits] == ')') rest = digits + 1;
      }
      return std::string(name.substr(0, start)) + std::string(name.substr(rest));
    }
  }
  return std::nullopt;
}

std::optional<std::string> case_swapped(std::string_view name) {
  if (name.empty()) return std::nullopt;
  std::string out(name);
  char& c = out[0];
  if (c >= 'a' && c <= 'z') {
    c = static_cast<char>(c - 'a' + 'A');
  } else if (c >= 'A' && c <= 'Z') {
    c = static_cast<char>(c - 'A' + 'a');
  } else {
    return std::nullopt;
  }
  return out;
}

bool excluded_path(std::string_view path) {
  std::size_t at = 0;
  while (at <= path.size()) {
    const auto slash = path.find('/', at);
    const std::string_view part =
        path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    // Any part of the path may match, so "a.skip/b.txt" is excluded through its folder.
    if (part.size() >= 5 && part.substr(part.size() - 5) == ".skip") return true;
    if (slash == std::string_view::npos) break;
    at = slash + 1;
  }
  return false;
}

bool is_space_root(std::string_view path) {
  constexpr std::string_view kTeams = "Team folders";
  if (path == "Mijn bestanden" || path == kTeams) return true;
  // The search starts behind the slash after "Team folders": "Team folders/Ops" is a root, "Team
  // folders/Ops/a" is not.
  return within(path, kTeams) && path.find('/', kTeams.size() + 1) == std::string_view::npos;
}

std::string space_root_of(std::string_view path) {
  constexpr std::string_view kTeams = "Team folders/";
  // For a team path the first slash is skipped: "Team folders/Ops/a.txt" gives "Team folders/Ops",
  // while "Mijn bestanden/a.txt" is cut at its first slash.
  const std::size_t from = path.starts_with(kTeams) ? kTeams.size() : 0;
  return std::string(path.substr(0, path.find('/', from)));
}

std::string parent_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::string name_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool within(std::string_view path, std::string_view folder) {
  // The slash test keeps "a/bc" out of "a/b", and the size test before it keeps the index in
  // range.
  return path == folder ||
         (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

}  // namespace zimbrel::scenario
