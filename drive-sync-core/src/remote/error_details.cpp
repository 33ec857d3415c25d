/*
 * Turns the details of a server error into typed records. All three public readers go through
 * read_details, which picks the source to parse. The conflict and name readers pass a parse
 * failure on, while usable_missing_hashes folds it into "no list".
 */
#include "remote/error_details.hpp"

#include "wire/json_codec.hpp"

namespace zimbrel::core::remote {
namespace {

// From the text the server sent; an error built without one (not read from a body) has only
// its DOM.
template <class T>
Result<T> read_details(const ServerError& error) {
  if (error.details_json.empty()) return wire::read_json_value<T>(error.details);
  return wire::read_json<T>(error.details_json);
}

// Elements that are not a lower-case hash are skipped, not refused.
struct MissingListCodec {
  static bool read(wire::ValueReader& r, std::vector<wire::ContentHash>& out) {
    out.clear();
    return r.read_array("a sequence", [&out](wire::ValueReader& e) {
      // Elements past the limit are still skipped one by one, so the reader gets to the array's
      // end and the hashes collected so far are kept.
      if (e.peek() != wire::JsonType::String || out.size() >= kMaxMissingHashes) return e.skip();
      const auto text = e.read_str("a string");
      if (!text) return false;
      // A string that does not parse as a hash still returns true, so reading goes on: ["xyz", 5,
      // one valid hash] yields one entry.
      if (auto hash = wire::parse_content_hash(*text)) out.push_back(*hash);
      return true;
    });
  }
  static void write(wire::JsonWriter& w, const std::vector<wire::ContentHash>& v) {
    wire::Codec<std::vector<wire::ContentHash>>::write(w, v);
  }
};

struct ValidationDetails {
  std::vector<wire::ContentHash> missing;

  static constexpr std::string_view kJsonName = "ValidationDetails";
  template <class F, class Self>
  static void json_fields(F& f, Self& self) {
    f("missing", wire::with<MissingListCodec>(self.missing));
  }
};

}  // namespace

Result<ConflictDetails> read_conflict_details(const ServerError& error) {
  return read_details<ConflictDetails>(error);
}

Result<NameTakenDetails> read_name_taken_details(const ServerError& error) {
  return read_details<NameTakenDetails>(error);
}

std::optional<std::vector<wire::ContentHash>> usable_missing_hashes(const ServerError& error) {
  auto details = read_details<ValidationDetails>(error);
  // A failed read and a list without hashes give the same result, so a returned vector has at
  // least one element.
  if (!details || details->missing.empty()) return std::nullopt;
  return std::move(details->missing);
}

}  // namespace zimbrel::core::remote
