// Names of the scenario: the pools the generator draws from, the composed form the engine gives
// them, and the conflict copies it makes of them.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zimbrel::scenario {

// File names: spaces, dots, a leading dot, Unicode both composed and decomposed.
std::span<const std::string_view> file_names();
// Folder names, likewise.
std::span<const std::string_view> folder_names();
// A name the connections exclude while an exclusion is set (see kExcludedPattern).
inline constexpr std::string_view kExcludedName = "draft.skip";
inline constexpr std::string_view kExcludedPattern = "*.skip";
// Names the engine never syncs (built-in junk patterns): a user's temporary file and the swap,
// backup and auto-save files of editors.
inline constexpr std::array<std::string_view, 4> kJunkNames = {"notes.tmp", ".notes.md.swp",
                                                               "notes.md~", "#notes.md#"};

// `text` with the decomposed letters the pools hold composed, in either letter case (NFC for
// these names only).
std::string composed(std::string_view text);

// The name a conflict copy was made from ("a (conflict from dev, 2024-05-06 14.07) (2).txt"
// gives "a.txt"); none when `name` is not a conflict copy's.
std::optional<std::string> conflict_original(std::string_view name);

// "Name.txt" <-> "name.txt": the first letter's case swapped; none without an ASCII letter first.
std::optional<std::string> case_swapped(std::string_view name);

// Whether `path` or one of its folders matches the excluded pattern.
bool excluded_path(std::string_view path);

// A space's folder or the folder of the team spaces, which the steps never make or remove.
bool is_space_root(std::string_view path);

// The space folder that holds `path`: "Mijn bestanden" or "Team folders/NAME".
std::string space_root_of(std::string_view path);

// "a/b/c" -> "a/b"; "a" -> "".
std::string parent_of(std::string_view path);
// "a/b/c" -> "c".
std::string name_of(std::string_view path);
// Whether `path` is `folder` or lies below it.
bool within(std::string_view path, std::string_view folder);

}  // namespace zimbrel::scenario
