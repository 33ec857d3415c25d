/*
 * Carries out the requests that upload and download a file's chunks and commit its new version.
 * Arguments that break a limit are refused before anything is sent. The chunk check and the commit
 * go through request_json with a JSON body, while chunk transfers hand send_with_retries a
 * function that builds the request, waiting on the chunk gate. Their bytes are streamed and not
 * held here as a whole.
 */
#include "remote/chunk_requests.hpp"

#include <fmt/format.h>

#include <memory>

#include "remote/http_headers.hpp"
#include "remote/node_requests.hpp"
#include "remote/request.hpp"
#include "wire/json_members.hpp"
#include "wire/json_write.hpp"

namespace zimbrel::core::remote {
namespace {

namespace asio = boost::asio;

constexpr std::uint16_t kPartialContent = 206;

}  // namespace

// An empty span gives {"hashes":[]}.
std::string chunk_check_body(std::span<const wire::ContentHash> hashes) {
  wire::JsonWriter w;
  w.begin_object();
  w.key("hashes");
  w.begin_array();
  for (const wire::ContentHash& hash : hashes) wire::Codec<wire::ContentHash>::write(w, hash);
  w.end_array();
  w.end_object();
  return std::move(w).take();
}

std::string commit_body(const CommitRequest& request) {
  wire::JsonWriter w;
  w.begin_object();
  wire::write_json_timestamp_field(w, request.modified_at);
  w.key("size").u64(request.size);
  wire::write_json_hex_hash(w, "content_hash", request.content_hash);
  w.key("manifest");
  wire::write_json_manifest_field(w, request.manifest);
  wire::write_json_opt_uuid_field(w, "base_version_id", request.base_version_id);
  w.end_object();
  return std::move(w).take();
}

std::string chunk_path(const wire::ContentHash& hash) {
  return fmt::format("/chunks/{}", wire::content_hash_hex(hash));
}

std::string commit_path(const Uuid& node_id) {
  return fmt::format("/nodes/{}/commit", node_id.to_string());
}

asio::awaitable<Result<std::vector<wire::ContentHash>>> check_chunks(
    const RemoteClient& client, std::vector<wire::ContentHash> hashes) {
  // Exactly 1000 hashes pass and 1001 fail. The message spells the number out, so change it
  // together with kMaxCheckHashes.
  if (hashes.size() > kMaxCheckHashes) {
    co_return fail(CoreError::invalid_input("at most 1000 hashes per check"));
  }
  if (hashes.empty()) co_return std::vector<wire::ContentHash>();
  auto answer = co_await request_json<wire::ChunkCheckResponse>(
      client, HttpMethod::Post, "/chunks/check", chunk_check_body(hashes), std::nullopt);
  if (!answer) co_return fail(std::move(answer.error()));
  co_return std::move(answer->missing);
}

asio::awaitable<Result<void>> put_chunk(const RemoteClient& client, wire::ContentHash hash,
                                        std::uint64_t length, BodyFeeder feeder) {
  // Both ends are inclusive: 1 and 8388608 pass, 0 and 8388609 fail.
  if (length == 0 || length > kMaxChunkBytes) {
    co_return fail(CoreError::invalid_input("chunk size must be 1 byte to 8 MiB"));
  }
  const std::string url = client.base_url() + chunk_path(hash);
  // Captures by reference are sound because this coroutine's frame outlives the awaited call
  // below.
  auto make_request = [&]() -> Result<HttpRequest> {
    HttpRequest request;
    request.method = HttpMethod::Put;
    request.url = url;
    request.headers.add("Content-Type", "application/octet-stream");
    // The feeder is copied, not moved, so that a further attempt still finds it intact.
    request.body = FedBody{.length = length, .feeder = feeder};
    return request;
  };
  auto response = co_await send_with_retries(client, client.chunk_gate(), make_request);
  if (!response) co_return fail(std::move(response.error()));
  co_return Result<void>();
}

asio::awaitable<Result<HttpResponse>> get_chunk(const RemoteClient& client, wire::ContentHash hash,
                                                std::string grant, std::uint64_t resume_offset) {
  if (!is_valid_header_value(grant)) {
    co_return fail(CoreError::invalid_input("chunk grant is not a valid header value"));
  }
  const std::string url = client.base_url() + chunk_path(hash);
  auto make_request = [&]() -> Result<HttpRequest> {
    HttpRequest request;
    request.method = HttpMethod::Get;
    request.url = url;
    request.headers.add("x-chunk-grant", grant);
    // With resume_offset 4096 this asks for "bytes=4096-", which skips the first 4096 bytes; 0
    // asks for the whole chunk without a Range header.
    if (resume_offset > 0) request.headers.add("Range", fmt::format("bytes={}-", resume_offset));
    return request;
  };
  auto response = co_await send_with_retries(client, client.chunk_gate(), make_request);
  if (!response) co_return fail(std::move(response.error()));
  // A 200 would carry the chunk from its first byte, which a caller continuing at the offset would
  // put in the wrong place. The test stands after the retry loop, so failing it starts no new
  // attempt.
  if (resume_offset > 0 && response->status() != kPartialContent) {
    co_return fail(CoreError::protocol("server ignored the Range header"));
  }
  co_return std::move(*response);
}

asio::awaitable<Result<wire::CommitResponse>> commit_version(const RemoteClient& client,
                                                             Uuid node_id, CommitRequest request,
                                                             std::optional<Uuid> idempotency_key) {
  auto committed = co_await request_json<wire::CommitResponse>(
      client, HttpMethod::Post, commit_path(node_id), commit_body(request), idempotency_key);
  // Only a successful commit is noted, and before the caller sees the answer; a failure is
  // returned unchanged.
  if (committed) note_own_commit(client, committed->node, committed->changelog_seq);
  co_return committed;
}

}  // namespace zimbrel::core::remote
