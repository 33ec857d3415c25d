// The one grammar of second-version names: conflict copies ("report (conflict from laptop,
// 2024-05-06 14.07).pdf") and numbered names ("report (2).pdf"). Every result is one file-name
// component of at most 255 bytes, cut only at UTF-8 character boundaries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "values/timestamp.hpp"

namespace zimbrel::core::engine {

// The longest file name Linux file systems accept, in bytes.
inline constexpr std::size_t kMaxNameBytes = 255;

// The byte position where the name's trailing conflict suffix starts: the name ends in
// ", YYYY-MM-DD HH.MM)" (ASCII digits) and before that holds " (conflict from " or
// " (conflict van " with at least one device character after it. Of several markers the last
// qualifying one counts.
std::optional<std::size_t> find_conflict_suffix(std::string_view name);

// name's stem + " (conflict from DEVICE, YYYY-MM-DD HH.MM)" + its extension; Dutch wording
// ("conflict van") when `english` is false. `local_time` is local wall time as microseconds
// (local_now_micros). An old conflict suffix is replaced, never repeated; a name that ends in
// one, or whose only '.' leads, has no extension. '/' and NUL in the device become '_'. When the
// whole would pass kMaxNameBytes the stem is cut first, then the device text (one character
// kept), then the extension.
std::string conflict_copy_name(std::string_view name, std::string_view device, Micros local_time,
                               bool english);

// name's stem + " (n)" + its extension, or the whole name + " (n)" when `whole_name` is set
// (folders) or the name ends in a conflict suffix. An old " (N)" of 1 to 4 digits that does not
// start the name is replaced. Cut to kMaxNameBytes like conflict_copy_name (stem, extension).
std::string numbered_name(std::string_view name, std::uint32_t n, bool whole_name);

// `text` with every occurrence of any of the three characters replaced by '_'.
std::string replace_with_underscore(std::string_view text, char a, char b, char c);

// The folder of a space's name in a conflicts layout: '/', '\' and NUL become '_', cut to
// kMaxNameBytes, and a name that is no folder name ("", "." or "..") becomes "_".
std::string space_folder_component(std::string_view space_name);

}  // namespace zimbrel::core::engine
