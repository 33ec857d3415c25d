// Commits and chunks.
#include <fmt/format.h>

#include "api/http_call.hpp"
#include "wire/strict_json.hpp"
#include "wire/text_forms.hpp"

namespace zimbrel::testing::drive_server::endpoints {
namespace {

// Both ends are inclusive; no last means up to the end of the chunk.
struct ByteRange {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> last;
};

// "bytes=N-" or "bytes=N-M"; other forms are refused.
std::optional<ByteRange> parse_range(std::string_view text) {
  constexpr std::string_view kUnit = "bytes=";
  if (!text.starts_with(kUnit)) return std::nullopt;
  text.remove_prefix(kUnit.size());
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto first = parse_u64(text.substr(0, dash));
  if (!first) return std::nullopt;
  ByteRange range{*first, std::nullopt};
  // A dash at the very end leaves last unset: "bytes=100-" gives first 100 and no last.
  if (dash + 1 < text.size()) {
    range.last = parse_u64(text.substr(dash + 1));
    // Since last is inclusive, "bytes=5-5" is a range of one byte, and only a last below first is
    // refused.
    if (!range.last || *range.last < range.first) return std::nullopt;
  }
  return range;
}

}  // namespace

HttpResponse commit(Model& model, const HttpCall& call) {
  if (!is_uuid_text(call.segments.at(1))) {
    return error_response(validation_error("node id must be a lower-case UUID"));
  }
  if (auto bad = expect_query(call, {})) return *bad;
  nlohmann::json body;
  if (auto bad = json_body(call, body)) return *bad;
  // base_version_id may be null but must be written out. The optional reads below give none for
  // null, so presence is tested on the object itself.
  if (!body.contains("base_version_id") || !body.contains("manifest")) {
    return error_response(validation_error("a commit carries manifest and base_version_id"));
  }
  MemberReader r(body);
  CommitRequest request;
  request.modified_at = r.timestamp("modified_at");
  request.size = r.u64("size");
  request.content_hash = r.hash("content_hash");
  auto manifest = r.opt_manifest("manifest");
  request.base_version_id = r.opt_uuid("base_version_id");
  if (auto problem = r.finish()) return error_response(validation_error(*problem));
  // The member is known to be present and finish() found no problem, so none can only mean null
  // here. The dereference below depends on this check.
  if (!manifest) return error_response(validation_error("manifest must not be null"));
  request.manifest = std::move(*manifest);
  return answer(model.commit(call.actor, call.segments[1], request));
}

HttpResponse check_chunks(Model& model, const HttpCall& call) {
  if (auto bad = expect_query(call, {})) return *bad;
  nlohmann::json body;
  if (auto bad = json_body(call, body)) return *bad;
  MemberReader r(body);
  const auto hashes = r.hash_list("hashes");
  if (auto problem = r.finish()) return error_response(validation_error(*problem));
  return answer(model.check_chunks(hashes));
}

HttpResponse put_chunk(Model& model, const HttpCall& call) {
  if (auto bad = expect_query(call, {})) return *bad;
  const auto type = call.request.header("content-type");
  if (!type || !iequals(*type, "application/octet-stream")) {
    return error_response(
        {415, "VALIDATION_ERROR", "Content-Type must be application/octet-stream"});
  }
  if (!call.request.header("content-length")) {
    return error_response({411, "VALIDATION_ERROR", "a chunk upload needs a Content-Length"});
  }
  // A ChunkBody made before the lock was taken is used as it is. Without one it is built here from
  // the request body, while the caller holds the model's lock.
  if (call.chunk) return answer(model.put_chunk(call.segments.at(1), *call.chunk));
  return answer(model.put_chunk(call.segments.at(1), ChunkBody(call.request.body)));
}

// Starts from a 200 answer with the whole chunk and narrows it only if there is a Range to honour.
// With ignore_range set, the 200 answer goes out even though a range was asked for.
HttpResponse get_chunk(Model& model, const HttpCall& call) {
  if (auto bad = expect_no_body(call)) return *bad;
  if (auto bad = expect_query(call, {})) return *bad;
  const std::string& hash = call.segments.at(1);
  if (!is_hash_text(hash)) return error_response(validation_error("bad chunk hash in the path"));
  const auto grant = call.request.header("x-chunk-grant");
  if (!grant) return error_response(validation_error("x-chunk-grant header is missing"));
  auto bytes = model.get_chunk(call.actor, hash, *grant);
  if (!bytes) return error_response(bytes.error());
  const std::uint64_t size = (*bytes)->size();

  HttpResponse r;
  r.headers.emplace_back("Content-Type", "application/octet-stream");
  // The answer shares ownership of the bytes, so they stay alive until it is sent, whatever the
  // model does with the chunk meanwhile.
  r.shared_body = *bytes;
  const auto range_text = call.request.header("range");
  if (!range_text || call.ignore_range) return r;
  const auto range = parse_range(*range_text);
  // A Range that cannot be parsed gets the same 416 as one starting past the end. As first must be
  // below size, an empty chunk satisfies no range, and size - 1 below cannot wrap around.
  if (!range || range->first >= size) {
    HttpResponse refused = error_response({416, "VALIDATION_ERROR", "unsatisfiable Range"});
    refused.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
    return refused;
  }
  // Clamps the end to the chunk: with size 1000, "bytes=900-5000" and "bytes=900-" both give last
  // 999.
  const std::uint64_t last = std::min(range->last.value_or(size - 1), size - 1);
  r.status = 206;
  r.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", range->first, last, size));
  // A range reaching the end needs only an offset into the shared bytes. One that stops earlier
  // has to be copied: "bytes=100-199" copies 199 - 100 + 1 = 100 bytes.
  if (last == size - 1) {
    r.shared_offset = range->first;
  } else {
    r.body = (*bytes)->substr(range->first, last - range->first + 1);
    // body_size() goes by shared_body whenever it is set, so it must be cleared for the copied
    // part to count.
    r.shared_body.reset();
  }
  return r;
}

}  // namespace zimbrel::testing::drive_server::endpoints
