/*
 * Turns the details of a refused create or commit into typed values, working on the error alone
 * with no I/O or shared state. The missing list is read leniently, element by element, while the
 * two node readers pass the whole details to the JSON reader and fail with its error.
 */
#include "engine/uploads/commit_refusals.hpp"

#include "wire/json_codec.hpp"

namespace zimbrel::core::engine {
namespace {

// The NAME_TAKEN details as far as they are read.
struct NameTakenDetails {
  wire::Node existing_node;

  static constexpr std::string_view kJsonName = "NameTakenDetails";
  template <class F, class Self>
  static void json_fields(F& f, Self& self) {
    f("existing_node", self.existing_node);
  }
};

// Upper-case digits fail too, so an element with "AB" in it is skipped whatever parse_content_hash
// would accept.
bool lower_hex_hash(const std::string& text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<wire::ContentHash>> usable_missing_list(const CoreError& error) {
  const ServerError* server = error.server_error();
  if (server == nullptr || !server->details.is_object()) return std::nullopt;
  const auto member = server->details.find("missing");
  if (member == server->details.end() || !member->is_array() || member->empty()) {
    return std::nullopt;
  }
  std::vector<wire::ContentHash> hashes;
  // Grows with the hashes kept, so the length of the server's array reserves nothing up front.
  hashes.reserve(4);
  for (const nlohmann::json& element : *member) {
    // The limit counts hashes kept, not elements seen: skipped elements use up none of it.
    // Repeated hashes do, as they are not filtered here.
    if (hashes.size() == kMaxMissingHashes) break;
    if (!element.is_string()) continue;
    const std::string& text = element.get_ref<const std::string&>();
    if (!lower_hex_hash(text)) continue;
    auto hash = wire::parse_content_hash(text);
    if (hash) hashes.push_back(*hash);
  }
  // A returned list is never empty: send_passes takes one as the reason for its second pass.
  if (hashes.empty()) return std::nullopt;
  return hashes;
}

Result<ConflictDetails> parse_conflict(const CoreError& error) {
  const ServerError* server = error.server_error();
  if (server == nullptr) return fail(CoreError::protocol("conflict without details"));
  return wire::read_json_value<ConflictDetails>(server->details);
}

Result<wire::Node> parse_name_taken(const CoreError& error) {
  const ServerError* server = error.server_error();
  if (server == nullptr) return fail(CoreError::protocol("name conflict without details"));
  auto details = wire::read_json_value<NameTakenDetails>(server->details);
  if (!details) return std::unexpected(std::move(details.error()));
  return std::move(details->existing_node);
}

}  // namespace zimbrel::core::engine
