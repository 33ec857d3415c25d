/*
 * Holds the parts of the JSON codec that need no template parameter: the DOM dump, the name list
 * for unknown-variant messages, and read_record. The last takes the field table that a record's
 * json_fields filled and drives the reader over an object or array, storing values through each
 * entry's type-erased read function.
 */
#include "wire/json_codec.hpp"

#include <fmt/format.h>

namespace zimbrel::core::wire {

std::string dump_compact(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string variant_list(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

bool read_record(ValueReader& r, std::string_view name, std::span<const Fields::Entry> fields) {
  if (r.failed()) return false;
  // Each field needs its own bit in the 64-bit `seen` mask below; a shift by 64 or more would be
  // undefined.
  if (fields.size() > Fields::kMaxFields) {
    return r.fail(fmt::format("struct {} has more than {} fields", name, Fields::kMaxFields));
  }
  if (r.peek() == JsonType::Array) {
    // The array form: exactly one element per field, in declaration order.
    const std::uint32_t n = r.container_size();
    r.begin_array({});
    // Checked before any element is read, so even a field that an object may omit needs an element
    // here.
    if (n != fields.size()) {
      return r.invalid_length(n, fmt::format("struct {} with {} elements", name, fields.size()));
    }
    for (const auto& f : fields) {
      if (!f.read(r, f.dest)) return false;
    }
    return r.end_container();
  }
  if (r.peek() != JsonType::Object) return r.invalid_type(fmt::format("struct {}", name));

  r.begin_object({});
  std::uint64_t seen = 0;
  while (!r.at_container_end()) {
    const std::string_view key = r.next_key();
    std::size_t i = 0;
    while (i < fields.size() && fields[i].name != key) ++i;
    if (i == fields.size()) {
      if (!r.skip()) return false;
      continue;
    }
    // A skipped member may come any number of times; one that is read, only once.
    if ((seen & (std::uint64_t{1} << i)) != 0) {
      return r.fail(fmt::format("duplicate field `{}`", fields[i].name));
    }
    if (!fields[i].read(r, fields[i].dest)) return false;
    seen |= std::uint64_t{1} << i;
  }
  if (!r.end_container()) return false;
  // Entries are in declaration order, so the first gap is the one reported. An absent field that
  // is not required passes, and its destination keeps the value it had.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && (seen & (std::uint64_t{1} << i)) == 0) {
      return r.fail(fmt::format("missing field `{}`", fields[i].name));
    }
  }
  return true;
}

}  // namespace zimbrel::core::wire
