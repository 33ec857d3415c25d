/*
 * Shortens UTF-8 text to a byte limit by moving the cut back off continuation bytes.
 */
#include "values/text_cut.hpp"

namespace zimbrel::core {
namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t cut = max_bytes;
  for (int step = 0; step < 3 && cut > 0; ++step) {
    // text[cut] is the first byte dropped. Cutting "é" (C3 A9) at 1 finds A9 there and steps back
    // to 0.
    if (!is_continuation(static_cast<unsigned char>(text[cut]))) break;
    --cut;
  }
  // Still inside a run of continuation bytes, so this is not valid UTF-8: cut at the limit.
  if (is_continuation(static_cast<unsigned char>(text[cut]))) cut = max_bytes;
  return text.substr(0, cut);
}

}  // namespace zimbrel::core
