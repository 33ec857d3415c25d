/*
 * Backs the header list with a plain vector and holds the checks for names and values. add()
 * checks nothing itself, and a repeated name becomes a further entry, of which find() returns the
 * first.
 */
#include "remote/http_headers.hpp"

#include <algorithm>
#include <cstring>

namespace zimbrel::core::remote {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_tchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also matches the terminating NUL, so without the zero test a NUL byte would pass as a
  // token character.
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

}  // namespace

void HttpHeaders::add(std::string name, std::string value) {
  entries_.push_back(HttpHeader{std::move(name), std::move(value)});
}

const std::string* HttpHeaders::find(std::string_view name) const {
  for (const auto& h : entries_) {
    if (equals_ignoring_ascii_case(h.name, name)) return &h.value;
  }
  return nullptr;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // The size test comes first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

bool is_valid_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return is_tchar(static_cast<unsigned char>(c));
  });
}

bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Where char is signed, 0xC3 would compare as negative and be refused as below 0x20.
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

}  // namespace zimbrel::core::remote
