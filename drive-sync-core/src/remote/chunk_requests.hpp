#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "remote/body_feed.hpp"
#include "remote/client.hpp"
#include "remote/http_client.hpp"
#include "values/core_error.hpp"
#include "values/timestamp.hpp"
#include "values/uuid.hpp"
#include "wire/node_records.hpp"
#include "wire/wire_forms.hpp"

namespace zimbrel::core::remote {

// Hashes one chunk check may carry; bytes one chunk may hold.
inline constexpr std::size_t kMaxCheckHashes = 1000;
inline constexpr std::uint64_t kMaxChunkBytes = 8388608;

// The body of POST /nodes/{id}/commit. Every member is always written, an absent base version
// as null.
struct CommitRequest {
  Micros modified_at = 0;
  std::uint64_t size = 0;
  wire::ContentHash content_hash{};
  std::vector<wire::ChunkManifestEntry> manifest;  // in file order
  std::optional<Uuid> base_version_id;
};

// The compact JSON bodies: {"hashes":[...]} in the caller's order, and the five commit members
// in their fixed order.
std::string chunk_check_body(std::span<const wire::ContentHash> hashes);
std::string commit_body(const CommitRequest& request);

// "/chunks/{}" with the hash's 64 lower-case hex digits; "/nodes/{}/commit".
std::string chunk_path(const wire::ContentHash& hash);
std::string commit_path(const Uuid& node_id);

// Each runs the request pipeline's attempt loop and returns its failure as it comes. The client
// must outlive the call.

// POST /chunks/check on the api_gate: the hashes the server lacks, as it lists them. More than
// kMaxCheckHashes fail with InvalidInput "at most 1000 hashes per check"; none sends nothing.
boost::asio::awaitable<Result<std::vector<wire::ContentHash>>> check_chunks(
    const RemoteClient& client, std::vector<wire::ContentHash> hashes);

// PUT /chunks/{hash} on the chunk_gate, sending the `length` bytes that `feeder` produces as
// application/octet-stream, without an idempotency key; any 2xx succeeds, its body unread. Every
// attempt runs the feeder afresh from the chunk's first byte; a feeder's error ends the attempt
// with that error (retried when transient). A length of 0 or above kMaxChunkBytes fails with
// InvalidInput "chunk size must be 1 byte to 8 MiB" before anything runs. A CHUNK_HASH_MISMATCH
// answer comes back as that Server error; the caller makes it FileChanged.
boost::asio::awaitable<Result<void>> put_chunk(const RemoteClient& client, wire::ContentHash hash,
                                               std::uint64_t length, BodyFeeder feeder);

// GET /chunks/{hash} on the chunk_gate with the node detail's grant in "x-chunk-grant" (sent
// also when empty) and, from `resume_offset` > 0 on, "Range: bytes={}-"; then only a 206 is
// accepted (Protocol "server ignored the Range header" otherwise, not retried). Yields the
// answer with its body unread, for the caller to stream. A grant that is not a valid header
// value fails with InvalidInput before anything is sent. A CHUNK_GRANT_INVALID answer comes
// back as that Server error; renewing the grant is the caller's.
boost::asio::awaitable<Result<HttpResponse>> get_chunk(const RemoteClient& client,
                                                       wire::ContentHash hash, std::string grant,
                                                       std::uint64_t resume_offset);

// POST /nodes/{id}/commit on the api_gate; every attempt sends the same body and key.
boost::asio::awaitable<Result<wire::CommitResponse>> commit_version(
    const RemoteClient& client, Uuid node_id, CommitRequest request,
    std::optional<Uuid> idempotency_key);

}  // namespace zimbrel::core::remote
