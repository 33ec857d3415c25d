/*
 * Parses a request body and reads its members with checks of type and form. parse_strict_json
 * produces the value; a MemberReader then wraps one object, and its getters look keys up through
 * find, which notes each key asked for. A getter does not stop the caller on a bad member: it
 * records the failure and returns a default, so the results count only once finish returns none.
 * finish must come last, since a key not yet asked for is reported as unknown.
 */
#include "wire/strict_json.hpp"

#include <fmt/format.h>

#include "wire/text_forms.hpp"

namespace zimbrel::testing::drive_server {

using nlohmann::json;

ParsedJson parse_strict_json(std::string_view text) {
  // The DOM keeps the last of two equal keys; the callback sees every key first.
  std::vector<std::set<std::string>> open_objects;
  std::string duplicate;
  auto callback = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        // One set per open object, so equal keys in different objects do not clash:
        // {"a":{"x":1},"b":{"x":2}} passes, {"x":1,"x":2} does not.
        open_objects.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case json::parse_event_t::key:
        // insert yields false when the key is already in the innermost object's set. Only the
        // first duplicate is kept for the message.
        if (!open_objects.empty() &&
            !open_objects.back().insert(parsed.get<std::string>()).second && duplicate.empty()) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    // True keeps every value, so a discarded result below can only mean a syntax error.
    return true;
  };
  ParsedJson out;
  json value = json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
  // Syntax comes first: a broken text that also repeats a key is reported as invalid JSON. A body
  // of just null is valid and gives a value holding JSON null, not an empty optional.
  if (value.is_discarded()) {
    out.error = "request body is not valid JSON";
  } else if (!duplicate.empty()) {
    out.error = fmt::format("duplicate member `{}`", duplicate);
  } else {
    out.value = std::move(value);
  }
  return out;
}

// Keeps a reference, not a copy, so the object must outlive the reader.
MemberReader::MemberReader(const json& object) : object_(object) {}

void MemberReader::fail(std::string message) {
  if (!error_) error_ = std::move(message);
}

const json* MemberReader::find(std::string_view key, bool required) {
  // Noted before the lookup, so that an optional member sent as null still counts as known and
  // finish does not call it unknown.
  seen_.emplace(key);
  const auto it = object_.find(std::string(key));
  if (it == object_.end() || it->is_null()) {
    if (required) {
      fail(it == object_.end() ? fmt::format("missing member `{}`", key)
                               : fmt::format("member `{}` must not be null", key));
    }
    return nullptr;
  }
  // Points into the object being read, so it is good only while that object lives unchanged.
  return &*it;
}

std::optional<std::string> MemberReader::opt_string(std::string_view key) {
  const json* v = find(key, false);
  if (!v) return std::nullopt;
  if (!v->is_string()) {
    fail(fmt::format("member `{}` must be a string", key));
    return std::nullopt;
  }
  return v->get<std::string>();
}

std::string MemberReader::string(std::string_view key) {
  // This lookup reports an absent or null member; opt_string then reports a wrong type. The
  // fallback below is used only after a recorded failure. uuid, hash and u64 work the same way.
  if (!find(key, true)) return {};
  return opt_string(key).value_or(std::string{});
}

std::optional<std::string> MemberReader::opt_uuid(std::string_view key) {
  auto text = opt_string(key);
  if (text && !is_uuid_text(*text)) {
    fail(fmt::format("member `{}` must be a hyphenated lower-case UUID", key));
    return std::nullopt;
  }
  return text;
}

std::string MemberReader::uuid(std::string_view key) {
  if (!find(key, true)) return {};
  return opt_uuid(key).value_or(std::string{});
}

std::optional<std::string> MemberReader::opt_hash(std::string_view key) {
  auto text = opt_string(key);
  if (text && !is_hash_text(*text)) {
    fail(fmt::format("member `{}` must be 64 lower-case hex digits", key));
    return std::nullopt;
  }
  return text;
}

std::string MemberReader::hash(std::string_view key) {
  if (!find(key, true)) return {};
  return opt_hash(key).value_or(std::string{});
}

std::optional<std::uint64_t> MemberReader::opt_u64(std::string_view key) {
  const json* v = find(key, false);
  if (!v) return std::nullopt;
  // The parser stores non-negative integers as unsigned, and the second test admits signed values
  // that are not negative. 1.0, 1e3 and integers above 64 bits are held as floating point and so
  // refused.
  if (!v->is_number_unsigned() && !(v->is_number_integer() && v->get<std::int64_t>() >= 0)) {
    fail(fmt::format("member `{}` must be a non-negative integer", key));
    return std::nullopt;
  }
  return v->get<std::uint64_t>();
}

std::uint64_t MemberReader::u64(std::string_view key) {
  if (!find(key, true)) return 0;
  return opt_u64(key).value_or(0);
}

std::int64_t MemberReader::timestamp(std::string_view key) {
  if (!find(key, true)) return 0;
  const auto text = opt_string(key);
  if (!text) return 0;
  const auto micros = parse_timestamp(*text);
  if (!micros) {
    fail(fmt::format("member `{}` must be a timestamp YYYY-MM-DDTHH:MM:SS.ffffffZ", key));
    return 0;
  }
  return *micros;
}

// An empty array gives an empty list, while absent or null gives none, so a caller can tell them
// apart.
std::optional<std::vector<ManifestEntry>> MemberReader::opt_manifest(std::string_view key) {
  const json* v = find(key, false);
  if (!v) return std::nullopt;
  if (!v->is_array()) {
    fail(fmt::format("member `{}` must be an array", key));
    return std::nullopt;
  }
  std::vector<ManifestEntry> entries;
  entries.reserve(v->size());
  for (const json& item : *v) {
    if (!item.is_object()) {
      fail("manifest entries must be objects");
      return std::nullopt;
    }
    // Each entry has its own reader and so its own set of known keys; its failure is passed on to
    // this reader with a prefix.
    MemberReader entry(item);
    ManifestEntry e;
    e.hash = entry.hash("hash");
    const std::uint64_t size = entry.u64("size");
    e.offset = entry.u64("offset");
    if (auto problem = entry.finish()) {
      fail(fmt::format("manifest entry: {}", *problem));
      return std::nullopt;
    }
    // Checked before the cast, which would turn 4294967296 into 0.
    if (size > UINT32_MAX) {
      fail("manifest entry: `size` exceeds 32 bits");
      return std::nullopt;
    }
    e.size = static_cast<std::uint32_t>(size);
    entries.push_back(std::move(e));
  }
  return entries;
}

std::vector<std::string> MemberReader::hash_list(std::string_view key) {
  const json* v = find(key, true);
  if (!v) return {};
  if (!v->is_array()) {
    fail(fmt::format("member `{}` must be an array", key));
    return {};
  }
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const json& item : *v) {
    // The type test must come first, because get_ref throws on a value that is not a string.
    if (!item.is_string() || !is_hash_text(item.get_ref<const std::string&>())) {
      fail(fmt::format("member `{}` must hold 64 lower-case hex digit strings", key));
      return {};
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

bool MemberReader::absent_or_null(std::string_view key) { return find(key, false) == nullptr; }

std::optional<std::string> MemberReader::finish() {
  if (error_) return error_;
  // nlohmann::json keeps its keys sorted, so of several unknown members the first by name is
  // reported.
  for (const auto& [name, value] : object_.items()) {
    if (!seen_.contains(name)) return fmt::format("unknown member `{}`", name);
  }
  return std::nullopt;
}

}  // namespace zimbrel::testing::drive_server
