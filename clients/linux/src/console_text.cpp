/*
 * Decodes text one UTF-8 sequence at a time, replacing control characters and broken bytes with
 * escapes, and writes text to a stdio stream under its lock. The two steps are separate:
 * write_whole sends its bytes unchanged, so values must go through printable() first.
 */
#include "console_text.hpp"

#include <fmt/format.h>

#include <cerrno>

namespace zimbrel::client {
namespace {

// The length of the valid UTF-8 sequence at the start of `s` and its code point, or 0.
std::size_t utf8_sequence(std::string_view s, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len;
  char32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Well-formed bytes can still be invalid: E0 80 80 decodes to 0, below the minimum 0x800 for
  // three bytes, and ED A0 80 gives the surrogate U+D800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t cp = 0;
    std::size_t len = utf8_sequence(text, cp);
    // A bad sequence costs one byte, not its claimed length, so C3 41 gives "\xc3" and keeps the
    // "A".
    if (len == 0 || cp < 0x20 || cp == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
    } else if (cp >= 0x80 && cp <= 0x9F) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
      text.remove_prefix(len);
    } else {
      out.append(text.substr(0, len));
      text.remove_prefix(len);
    }
  }
  return out;
}

int write_whole(std::FILE* stream, std::string_view text) {
  ::flockfile(stream);
  const std::size_t written = std::fwrite(text.data(), 1, text.size(), stream);
  // A short write skips the flush, so errno still belongs to fwrite.
  int err = written == text.size() && std::fflush(stream) == 0 ? 0 : errno;
  // The error stays on the stream: the next write fails at once too.
  if (err == 0 && std::ferror(stream)) err = EIO;
  ::funlockfile(stream);
  return err;
}

}  // namespace zimbrel::client
