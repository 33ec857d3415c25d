// Spaces, change feeds, tree snapshots, search and index snippets.
#include "api/http_call.hpp"
#include "wire/text_forms.hpp"

namespace zimbrel::testing::drive_server::endpoints {
namespace {

// Looks the name up with at(), which throws if it is absent, so callers first require it through
// expect_query or test for it. None means the value is present but did not parse.
std::optional<std::uint64_t> number(const HttpCall& call, const std::string& name) {
  return parse_u64(call.query.at(name));
}

// Returns the refusal, not the id: none means that the text has the right form.
std::optional<HttpResponse> space_id_of(const std::string& text) {
  if (!is_uuid_text(text))
    return error_response(validation_error("space id must be a lower-case UUID"));
  return std::nullopt;
}

HttpResponse bad_number(const char* name) {
  return error_response(validation_error(std::string(name) + " must be an unsigned decimal"));
}

}  // namespace

// user_id is dereferenced without a test, so the caller must already be known as a user.
HttpResponse spaces(Model& model, const HttpCall& call) {
  if (auto bad = expect_no_body(call)) return *bad;
  if (auto bad = expect_query(call, {})) return *bad;
  return json_response(200, model.spaces_json(*call.actor.user_id));
}

HttpResponse changes(Model& model, const HttpCall& call) {
  if (auto bad = space_id_of(call.segments.at(1))) return *bad;
  if (auto bad = expect_no_body(call)) return *bad;
  if (auto bad = expect_query(call, {"cursor", "limit"})) return *bad;
  const auto cursor = number(call, "cursor");
  const auto limit = number(call, "limit");
  // Only the form of the numbers is checked here; their size, zero included, is left to the model.
  if (!cursor) return bad_number("cursor");
  if (!limit) return bad_number("limit");
  return answer(model.changes_page(call.actor, call.segments[1], *cursor, *limit));
}

HttpResponse tree(Model& model, const HttpCall& call) {
  if (auto bad = space_id_of(call.segments.at(1))) return *bad;
  if (auto bad = expect_no_body(call)) return *bad;
  if (auto bad = expect_query(call, {"limit"}, {"page_token"})) return *bad;
  const auto limit = number(call, "limit");
  if (!limit) return bad_number("limit");
  std::optional<std::string> token;
  // A missing page_token stays none, while one given with an empty value reaches the model as an
  // empty string.
  if (const auto it = call.query.find("page_token"); it != call.query.end()) token = it->second;
  return answer(model.tree_page(call.actor, call.segments[1], token, *limit));
}

HttpResponse search(Model& model, const HttpCall& call) {
  if (auto bad = expect_no_body(call)) return *bad;
  if (auto bad = expect_query(call, {"q"}, {"limit", "space_id"})) return *bad;
  // Used only when the query has no limit; a limit that is given but does not parse is refused,
  // not replaced by 50.
  std::uint64_t limit = 50;
  if (call.query.contains("limit")) {
    const auto given = number(call, "limit");
    if (!given) return bad_number("limit");
    limit = *given;
  }
  std::optional<std::string> space;
  if (const auto it = call.query.find("space_id"); it != call.query.end()) {
    // The id is optional, but once given it must have the right form; it is not ignored when
    // malformed.
    if (auto bad = space_id_of(it->second)) return *bad;
    space = it->second;
  }
  return answer(model.search(call.actor, call.query.at("q"), space, limit));
}

// The space id comes from the query here, not from the path, so its check has to follow
// expect_query, which makes sure that at() finds it.
HttpResponse index_snippets(Model& model, const HttpCall& call) {
  if (auto bad = expect_no_body(call)) return *bad;
  if (auto bad = expect_query(call, {"space_id", "since", "limit"})) return *bad;
  if (auto bad = space_id_of(call.query.at("space_id"))) return *bad;
  const auto since = number(call, "since");
  const auto limit = number(call, "limit");
  if (!since) return bad_number("since");
  if (!limit) return bad_number("limit");
  return answer(model.snippets_page(call.actor, call.query.at("space_id"), *since, *limit));
}

}  // namespace zimbrel::testing::drive_server::endpoints
