/*
 * Checks a search query, builds its request path and reads the hits from the server's answer.
 * search_nodes runs the steps in order: normalize_search_query cleans and measures the text,
 * search_path encodes the result, and the request decodes the answer, with ScoreCodec reading each
 * score.
 */
#include "search/search.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "remote/percent_encode.hpp"
#include "remote/request.hpp"
#include "values/unicode_text.hpp"
#include "wire/json_read.hpp"

namespace zimbrel::core::search {

bool ScoreCodec::read(wire::ValueReader& r, double& out) {
  // Looking at the type first turns a string or null into a type error. Both number kinds then go
  // through a generic JSON value, so 3 and 3.0 give the same double.
  const auto type = r.peek();
  if (type != wire::JsonType::Integer && type != wire::JsonType::Float) {
    return r.invalid_type("f64");
  }
  nlohmann::json number;
  if (!r.read_any(number)) return false;
  out = number.get<double>();
  return true;
}

void ScoreCodec::write(wire::JsonWriter& w, double v) { w.raw(wire::dump_compact(v)); }

Result<std::string> normalize_search_query(std::string_view query) {
  const std::string text = utf8_lossy(query);
  const std::string_view trimmed = trim_white_space(text);
  std::size_t chars = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), one per character: "é" is
  // C3 A9 and counts once. This relies on utf8_lossy having replaced malformed input first.
  for (char c : trimmed) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (chars == 0 || chars > kMaxQueryChars) {
    return fail(CoreError::invalid_input("search query must be 1 to 200 characters"));
  }
  return std::string(trimmed);
}

std::string search_path(std::string_view normalized_query, const std::optional<Uuid>& space_id) {
  std::string path = "/search?limit=50&q=" + remote::percent_encode(normalized_query);
  if (space_id) path += fmt::format("&space_id={}", space_id->to_string());
  return path;
}

boost::asio::awaitable<Result<std::vector<SearchHit>>> search_nodes(
    const remote::RemoteClient& client, std::string query, std::optional<Uuid> space_id) {
  auto normalized = normalize_search_query(query);
  if (!normalized) co_return fail(std::move(normalized.error()));
  auto request = remote::request_json<std::vector<SearchHit>>(client, remote::HttpMethod::Get,
                                                              search_path(*normalized, space_id),
                                                              std::nullopt, std::nullopt);
  co_return co_await std::move(request);
}

}  // namespace zimbrel::core::search
