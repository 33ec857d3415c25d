/*
 * Builds and recognises the names given to second versions of a file or folder, using string work
 * alone. conflict_copy_name and numbered_name both split a name into stem and extension, drop an
 * old suffix of their own kind, build the new one and let join_stem fit the stem into what room is
 * left. find_conflict_suffix supports both: it finds the suffix to replace and keeps the dot in
 * its time from passing for the start of an extension.
 */
#include "engine/conflicts/conflict_names.hpp"

#include <algorithm>

#include "values/text_cut.hpp"

namespace zimbrel::core::engine {
namespace {

// Both wordings are recognised whatever language is in use, so a suffix written in one is replaced
// by the other. The labels in conflict_copy_name must keep matching these markers, or old suffixes
// would pile up.
constexpr std::string_view kFromMarker = " (conflict from ";
constexpr std::string_view kVanMarker = " (conflict van ";
// ", YYYY-MM-DD HH.MM)" with '0' standing for an ASCII digit.
constexpr std::string_view kTimeTail = ", 0000-00-00 00.00)";

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Reads as many bytes as kTimeTail has, so the caller must pass a text of at least that length.
// Only the shape is checked: ", 2024-99-99 77.88)" passes as well.
bool is_time_tail(std::string_view text) {
  for (std::size_t i = 0; i < kTimeTail.size(); ++i) {
    if (kTimeTail[i] == '0' ? !is_ascii_digit(text[i]) : text[i] != kTimeTail[i]) return false;
  }
  return true;
}

// The last `marker` in `head` that has at least one byte after it.
std::optional<std::size_t> last_marker_with_device(std::string_view head, std::string_view marker) {
  // Keeps the subtraction below from wrapping around. For "a (conflict from x" (18 bytes, marker
  // 16) the search may start no later than byte 1, which leaves one byte for the device.
  if (head.size() <= marker.size()) return std::nullopt;
  const std::size_t at = head.rfind(marker, head.size() - marker.size() - 1);
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

// Where the extension starts: the last '.', unless there is none or it is the first byte.
std::size_t extension_start(std::string_view name) {
  // "archive.tar.gz" gives ".gz" as extension, while ".bashrc" has none and counts as all stem.
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos || dot == 0 ? name.size() : dot;
}

// Bytes of the first UTF-8 character of `text` (0 for an empty text).
std::size_t first_char_bytes(std::string_view text) {
  if (text.empty()) return 0;
  // Counts the continuation bytes (10xxxxxx) after the first byte, up to four bytes in all, so
  // malformed text cannot stretch the character.
  std::size_t n = 1;
  while (n < text.size() && n < 4 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) ++n;
  return n;
}

std::string_view cut(std::string_view text, std::size_t max_bytes) {
  return cut_at_char_boundary(text, max_bytes);
}

// name up to `stem_end`, cut so that the stem and `suffix` fit kMaxNameBytes together.
std::string join_stem(std::string_view name, std::size_t stem_end, const std::string& suffix) {
  // A suffix of 45 bytes leaves 210 for the stem. One longer than the limit leaves 0 instead of an
  // unsigned wrap-around.
  const std::size_t room = suffix.size() < kMaxNameBytes + 1 ? kMaxNameBytes - suffix.size() : 0;
  std::string_view stem = name.substr(0, stem_end);
  if (room < stem.size()) stem = cut(stem, room);
  std::string out;
  out.reserve(stem.size() + suffix.size());
  out.append(stem).append(suffix);
  return out;
}

}  // namespace

std::optional<std::size_t> find_conflict_suffix(std::string_view name) {
  // A shorter name cannot hold the tail, and the subtraction below would wrap around.
  if (name.size() < kTimeTail.size()) return std::nullopt;
  const std::size_t tail_at = name.size() - kTimeTail.size();
  if (!is_time_tail(name.substr(tail_at))) return std::nullopt;
  const std::string_view head = name.substr(0, tail_at);
  const auto van = last_marker_with_device(head, kVanMarker);
  const auto from = last_marker_with_device(head, kFromMarker);
  // In "a (conflict from x (conflict van y, 2024-05-06 14.07)" the markers start at bytes 1 and
  // 18. The result is 18, so the earlier text stays part of the stem.
  if (van && from) return std::max(*van, *from);
  return van ? van : from;
}

std::string conflict_copy_name(std::string_view name, std::string_view device, Micros local_time,
                               bool english) {
  // A name that ends in a conflict suffix is all stem: its last dot belongs to the time, and
  // ".07)" would otherwise be taken for the extension.
  std::size_t stem_end = find_conflict_suffix(name) ? name.size() : extension_start(name);
  std::string_view extension = name.substr(stem_end);
  // Handles a suffix that stands before the extension: "report (conflict from laptop, 2024-05-06
  // 14.07).pdf" goes back to the stem "report".
  if (auto old = find_conflict_suffix(name.substr(0, stem_end))) stem_end = *old;

  const std::string device_text = replace_with_underscore(device, '/', '\0', '\0');
  const std::string time = format_rfc3339_micros(local_time);
  const std::string_view label = english ? "conflict from" : "conflict van";
  // The views point into `time`, which has to outlive them. In "2024-05-06T14:07" the date takes
  // bytes 0 to 9, the hour starts at 11 and the minute at 14.
  const std::string_view date = std::string_view(time).substr(0, 10);
  const std::string_view hour = std::string_view(time).substr(11, 2);
  const std::string_view minute = std::string_view(time).substr(14, 2);

  // Device names are unbounded and a name like "Dr. Smith, minutes" is nearly all extension:
  // shorten the device (one character kept), then the extension, so the suffix alone fits.
  const std::size_t fixed = 2 + label.size() + 1 + 2 + date.size() + 1 + 2 + 1 + 2 + 1;
  std::string_view dev = device_text;
  if (fixed + dev.size() + extension.size() > kMaxNameBytes) {
    // The English wording has 35 fixed bytes: with a device of 240 and an extension of 4 the sum
    // is 279, which is 24 too many, so 216 bytes of the device stay.
    const std::size_t over = fixed + dev.size() + extension.size() - kMaxNameBytes;
    const std::size_t keep =
        std::max(first_char_bytes(dev), dev.size() - std::min(over, dev.size()));
    dev = cut(dev, keep);
  }
  if (fixed + dev.size() + extension.size() > kMaxNameBytes) {
    // Reached only when the device is down to its first character, at most 4 bytes, so the
    // subtraction cannot wrap around.
    extension = cut(extension, kMaxNameBytes - fixed - dev.size());
  }

  std::string suffix;
  suffix.reserve(fixed + dev.size() + extension.size());
  suffix.append(" (").append(label).append(" ").append(dev).append(", ").append(date);
  suffix.append(" ").append(hour).append(".").append(minute).append(")").append(extension);
  return join_stem(name, stem_end, suffix);
}

std::string numbered_name(std::string_view name, std::uint32_t n, bool whole_name) {
  std::string_view stem = name;
  std::string_view extension;
  // A conflict suffix at the end turns off the split, so the number goes after the closing bracket
  // and not before ".07)".
  if (!whole_name && !find_conflict_suffix(name)) {
    const std::size_t at = extension_start(name);
    stem = name.substr(0, at);
    extension = name.substr(at);
  }
  if (!stem.empty() && stem.back() == ')') {
    const std::size_t open = stem.rfind(" (", stem.size() - 1);
    if (open != std::string_view::npos && open != 0) {
      // In "report (12)" the bracket opens at byte 6 and the digits are the 2 bytes from 8 on.
      // With n = 3 the result is "report (3)", whereas "report (12345)" has too many digits and
      // becomes "report (12345) (3)".
      const std::string_view digits = stem.substr(open + 2, stem.size() - 1 - (open + 2));
      if (!digits.empty() && digits.size() <= 4 &&
          std::all_of(digits.begin(), digits.end(), is_ascii_digit)) {
        stem = stem.substr(0, open);
      }
    }
  }
  const std::string number = std::to_string(n);
  const std::size_t fixed = 3 + number.size();
  // Only an extension that leaves no room for the number is cut here: for n = 2 the fixed part is
  // 4 bytes, so up to 251 stay.
  if (fixed + extension.size() > kMaxNameBytes) extension = cut(extension, kMaxNameBytes - fixed);
  std::string suffix;
  suffix.reserve(fixed + extension.size());
  suffix.append(" (").append(number).append(")").append(extension);
  return join_stem(stem, stem.size(), suffix);
}

std::string replace_with_underscore(std::string_view text, char a, char b, char c) {
  std::string out(text);
  for (char& ch : out) {
    if (ch == a || ch == b || ch == c) ch = '_';
  }
  return out;
}

// Replacing comes first, so a name such as "a/b" becomes the single folder "a_b" instead of two
// levels. The names "." and ".." would point at an existing folder, hence the "_".
std::string space_folder_component(std::string_view space_name) {
  std::string out = replace_with_underscore(space_name, '/', '\\', '\0');
  if (out.empty() || out == "." || out == "..") return "_";
  if (out.size() > kMaxNameBytes) out.resize(cut(out, kMaxNameBytes).size());
  return out;
}

}  // namespace zimbrel::core::engine
