#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

#include "policy/glob.hpp"

namespace zimbrel::core::policy {

// Names the system never synchronises and treats as disposable when it removes a folder, in
// this order. "Icon\r" trims to "icon" like every pattern. The last four are editors' swap files
// (vim's ".name.swp", ".swo", ...), backups ("name~"), auto-saves ("#name#") and lock links
// (".#name"), which change with every keystroke and mean nothing on another device.
inline constexpr std::array<std::string_view, 13> kBuiltinPatternTexts = {
    ".DS_Store", "Thumbs.db", "desktop.ini", "~$*", "*.tmp", ".~lock.*", "._*",
    ".zimbrel",  "Icon\r",    ".*.sw?",      "*~",  "#*#",   ".#*",
};

// The most patterns the setting "ignore" contributes.
inline constexpr std::size_t kMaxIgnorePatterns = 256;

// The ignore patterns of a connection: the built-in ones, then the user's. Immutable once built;
// the engine shares it by pointer.
struct IgnorePatterns {
  std::vector<CompiledPattern> patterns;

  // Whether a bare name (UTF-8) matches any pattern.
  bool matches(std::string_view name) const;

  friend bool operator==(const IgnorePatterns&, const IgnorePatterns&) = default;
};

// The built-in patterns, each compiled alone, followed by compile_pattern_list of `ignore_text`
// (the setting "ignore", empty when it is missing) cut after kMaxIgnorePatterns.
IgnorePatterns builtin_exclusion_patterns(std::string_view ignore_text);

}  // namespace zimbrel::core::policy
