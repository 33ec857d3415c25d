#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zimbrel::core::remote {

struct HttpHeader {
  std::string name;
  std::string value;
};

// Header fields in the order they were added or received. Names keep their case; lookups
// ignore ASCII case, as HTTP does.
class HttpHeaders {
 public:
  void add(std::string name, std::string value);

  // The value of the first field called `name`, or nullptr.
  const std::string* find(std::string_view name) const;

  const std::vector<HttpHeader>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<HttpHeader> entries_;
};

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// A field name is a non-empty RFC 9110 token.
bool is_valid_header_name(std::string_view name);
// A field value holds no byte below 0x20 other than tab, and no 0x7F (so no CR or LF that
// could end the field early).
bool is_valid_header_value(std::string_view value);

}  // namespace zimbrel::core::remote
