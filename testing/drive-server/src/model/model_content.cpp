// File content: commits, the content checks shared with creates, chunks and chunk grants.
#include <blake3.h>
#include <fmt/format.h>

#include <array>
#include <set>

#include "model/model.hpp"

namespace zimbrel::testing::drive_server {
namespace {

// Keeps file bytes as chunks under their BLAKE3 hash and describes each file version by a
// manifest, an ordered list of chunks. A writer stores chunks with put_chunk and then calls
// commit, which runs check_content before it changes anything and afterwards updates the version,
// quota, snippet and change log in that order. A reader needs a grant from issue_grant, tied to
// one version, and presents it to get_chunk. All of this shares chunks_, where equal bytes are
// held once however many versions list them.
constexpr std::size_t kSummaryBytes = 200;

ApiError grant_invalid() {
  return {403, "CHUNK_GRANT_INVALID", "the chunk grant is not valid for this chunk"};
}

// The start of a text as its summary; binary content is summarised by its name.
std::string summary_of(const std::string& name, std::string start) {
  while (!start.empty() && !valid_utf8(start)) start.pop_back();  // cut at a character boundary
  // Trimming removes bytes until the rest is valid UTF-8, so content whose first byte is already
  // invalid ends up empty here. That, an empty file or a NUL byte makes the name stand in for the
  // summary.
  if (start.empty() || start.find('\0') != std::string::npos) return name;
  return start;
}

}  // namespace

// Runs from cheap checks to costly ones: size, quota, manifest form, presence of the chunks, and
// last a hash over all the bytes. Nothing is modified, so a caller can refuse the write and leave
// the model as it was.
Outcome<void> Model::check_content(const std::string& node_name, std::uint64_t size,
                                   const std::string& content_hash,
                                   const std::vector<ManifestEntry>& manifest, const Space& space,
                                   std::uint64_t replaced_size) const {
  if (size > limits_.max_file_size) {
    return std::unexpected(
        ApiError{413, "FILE_TOO_LARGE",
                 fmt::format("{} is larger than {} bytes", node_name, limits_.max_file_size)});
  }
  // quota_used still includes the content being replaced, so that is taken off first. With 100
  // used, 30 replaced and 50 new, the result is 120, which a limit of 120 still allows.
  const std::uint64_t used_after = space.info.quota_used - replaced_size + size;
  if (space.info.quota_limit && used_after > *space.info.quota_limit) {
    ApiError error{413, "QUOTA_EXCEEDED", "the space's storage quota is exceeded"};
    error.details["limit"] = *space.info.quota_limit;
    error.details["used"] = space.info.quota_used;
    return std::unexpected(std::move(error));
  }
  // Entries must follow each other from 0 without gap or overlap: sizes 4, 4 and 2 need offsets 0,
  // 4 and 8, and a total size of 10. An empty manifest fits only a size of 0.
  std::uint64_t offset = 0;
  for (const ManifestEntry& e : manifest) {
    if (e.offset != offset) return std::unexpected(validation_error("manifest offsets have gaps"));
    if (e.size == 0 || e.size > kMaxChunkSize) {
      return std::unexpected(validation_error("manifest entry size must be 1 byte to 8 MiB"));
    }
    offset += e.size;
  }
  if (offset != size) return std::unexpected(validation_error("manifest does not add up to size"));

  // All missing hashes are collected so the client can upload them in one round. A manifest may
  // list a chunk several times, and seen keeps it to one mention.
  Json missing = Json::array();
  std::set<std::string> seen;
  for (const ManifestEntry& e : manifest) {
    if (!chunks_.contains(e.hash) && seen.insert(e.hash).second) missing.push_back(e.hash);
  }
  if (!missing.empty()) {
    ApiError error = validation_error("chunks are missing");
    error.details["missing"] = std::move(missing);
    return std::unexpected(std::move(error));
  }
  // The hash covers the chunks joined in manifest order, as if the file were one piece. at()
  // cannot throw here, because a missing chunk has already ended the check.
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  for (const ManifestEntry& e : manifest) {
    const std::string& bytes = *chunks_.at(e.hash);
    // Until this point the sizes were only the client's claim; comparing them with the stored
    // bytes makes the offsets and the total true.
    if (bytes.size() != e.size) {
      return std::unexpected(
          validation_error(fmt::format("chunk {} is not {} bytes", e.hash, e.size)));
    }
    blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  }
  std::array<std::uint8_t, BLAKE3_OUT_LEN> digest{};
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  // The digest is written in lower case, so a content_hash in upper case does not match.
  std::string hex;
  for (auto b : digest) hex += fmt::format("{:02x}", b);
  if (hex != content_hash) {
    return std::unexpected(validation_error("content_hash does not match the chunks"));
  }
  return {};
}

// Makes the new version current and copies its size and hash to the node, which must agree with
// it. Quota, modification times and the change log are left to the caller. The returned reference
// is to the stored version.
VersionInfo& Model::add_version(Node& node, const Actor& actor, std::uint64_t size,
                                const std::string& content_hash,
                                std::vector<ManifestEntry> manifest) {
  VersionInfo v;
  v.id = ids_.uuid();
  v.node_id = node.info.id;
  // Counted before the new id is added to the list, so the first version gets 1.
  v.seq = static_cast<std::uint32_t>(node.versions.size() + 1);
  v.size_bytes = size;
  v.content_hash = content_hash;
  v.created_by_device_id = actor.device_id;
  v.created_at = now();
  v.manifest = std::move(manifest);
  node.versions.push_back(v.id);
  node.info.current_version_id = v.id;
  node.info.size_bytes = size;
  node.info.content_hash = content_hash;
  const std::string id = v.id;
  return versions_.emplace(id, std::move(v)).first->second;
}

Outcome<WriteAnswer> Model::commit(const Actor& actor, const std::string& node_id,
                                   const CommitRequest& r) {
  auto found = live_node(actor, node_id);
  if (!found) return std::unexpected(found.error());
  Node& node = **found;
  auto space_found = writable_space(actor, node.info.space_id);
  if (!space_found) return std::unexpected(space_found.error());
  Space& space = **space_found;
  if (node.info.folder) return std::unexpected(validation_error("a folder has no content"));
  // The write is accepted only if it builds on the current version. Of two commits with the same
  // base, the first moves current_version_id and the second gets 409 with the current node, from
  // which the client can resolve the conflict.
  if (r.base_version_id != node.info.current_version_id) {
    ApiError error{409, "CONFLICT", "the base version is not the current version"};
    error.details["current_node"] = node_json(node.info);
    error.details["current_version_id"] =
        node.info.current_version_id ? Json(*node.info.current_version_id) : Json(nullptr);
    return std::unexpected(std::move(error));
  }
  if (auto bad = check_content(node.info.name, r.size, r.content_hash, r.manifest, space,
                               node.info.size_bytes);
      !bad) {
    return std::unexpected(bad.error());
  }
  // add_version overwrites the node's size, so the old one is saved for the quota sum below.
  const std::uint64_t old_size = node.info.size_bytes;
  const VersionInfo& version = add_version(node, actor, r.size, r.content_hash, r.manifest);
  // Same sum as in check_content: 100 used, with 30 replaced by 50, becomes 120.
  space.info.quota_used = space.info.quota_used - old_size + r.size;
  node.info.modified_at = r.modified_at;
  node.info.updated_at = now();
  node.info.updated_by_device_id = actor.device_id;
  // Comes after add_version because the summary is read from the node's current version.
  auto_snippet(space, node, false);
  Json j = Json::object();
  j["node"] = node_json(node.info);
  j["version"] = version_json(version);
  // Logged last, so that the node handed to the log carries the new version, size and times.
  j["changelog_seq"] = log_change(space, "update", node.info);
  return WriteAnswer{200, std::move(j), true};
}

// Answers in the order asked, and a missing hash that was sent twice is listed twice.
Outcome<Json> Model::check_chunks(const std::vector<std::string>& hashes) const {
  if (hashes.empty() || hashes.size() > kMaxCheckHashes) {
    return std::unexpected(validation_error("a check holds 1 to 1000 hashes"));
  }
  Json missing = Json::array();
  for (const auto& hash : hashes) {
    if (!chunks_.contains(hash)) missing.push_back(hash);
  }
  Json j = Json::object();
  j["missing"] = std::move(missing);
  return j;
}

// Copying and hashing happen here, without touching the model, so put_chunk has only to compare
// hashes and share the pointer.
ChunkBody::ChunkBody(std::string_view data)
    : bytes(std::make_shared<const std::string>(data)), hash(blake3_hex(data)) {}

// The hash in the path must equal the one computed from the body, which is what lets the rest of
// the code treat a hash as a name for exact bytes. A first upload answers 201, a repeated one 200.
Outcome<WriteAnswer> Model::put_chunk(const std::string& hash, const ChunkBody& body) {
  if (!is_hash_text(hash)) return std::unexpected(validation_error("bad chunk hash in the path"));
  if (body.bytes->empty() || body.bytes->size() > kMaxChunkSize) {
    return std::unexpected(ApiError{413, "VALIDATION_ERROR", "a chunk is 1 byte to 8 MiB"});
  }
  if (body.hash != hash) {
    return std::unexpected(
        ApiError{400, "CHUNK_HASH_MISMATCH", "the chunk's bytes do not have this hash"});
  }
  // A chunk sent again is answered from what is kept.
  if (chunks_.contains(hash)) return WriteAnswer{200, nullptr, false};
  chunks_.emplace(hash, body.bytes);
  return WriteAnswer{201, nullptr, true};
}

// The grant records version, user and expiry together, and get_chunk checks each of them.
std::string Model::issue_grant(const Actor& actor, const std::string& version_id) {
  std::string grant = fmt::format("g{}", ids_.hex(16));
  grants_[grant] = {version_id, actor.user_id, now() + grant_lifetime_micros_};
  return grant;
}

// Every failure about the grant gives the same 403, so the reply does not say which condition
// failed. Access to the space is asked for again on each read, not just when the grant was issued.
Outcome<std::shared_ptr<const std::string>> Model::get_chunk(const Actor& actor,
                                                             const std::string& hash,
                                                             const std::string& grant) const {
  const auto g = grants_.find(grant);
  if (g == grants_.end() || now() >= g->second.expires_at || g->second.user_id != actor.user_id) {
    return std::unexpected(grant_invalid());
  }
  const auto version = versions_.find(g->second.version_id);
  if (version == versions_.end()) return std::unexpected(grant_invalid());
  bool listed = false;
  // The grant covers only chunks in its version's manifest; knowing some other chunk's hash is not
  // enough.
  for (const auto& e : version->second.manifest) listed = listed || e.hash == hash;
  if (!listed) return std::unexpected(grant_invalid());
  const NodeInfo& node = nodes_.at(version->second.node_id).info;
  if (!space_for(actor, node.space_id)) return std::unexpected(grant_invalid());
  const auto chunk = chunks_.find(hash);
  // Reached only with a valid grant, so 503 means the bytes are absent, not that access was
  // refused.
  if (chunk == chunks_.end()) {
    return std::unexpected(ApiError{503, "CHUNK_UNAVAILABLE", "the chunk is not available"});
  }
  return chunk->second;
}

// Cuts content into pieces of chunk_size, the last one shorter: 10 bytes at size 4 give 4, 4 and 2
// at offsets 0, 4 and 8. A size of 0 selects the configured average, which also keeps the loop
// advancing. Empty content gives an empty manifest.
std::vector<ManifestEntry> Model::store_content(std::string_view content,
                                                std::uint32_t chunk_size) {
  if (chunk_size == 0) chunk_size = limits_.chunk_avg;
  std::vector<ManifestEntry> manifest;
  for (std::uint64_t offset = 0; offset < content.size(); offset += chunk_size) {
    std::string bytes(content.substr(offset, chunk_size));
    ManifestEntry e{blake3_hex(bytes), static_cast<std::uint32_t>(bytes.size()), offset};
    // Hash and length were taken above, before the bytes are moved away. emplace leaves a chunk
    // already stored under this hash in place.
    chunks_.emplace(e.hash, std::make_shared<const std::string>(std::move(bytes)));
    manifest.push_back(std::move(e));
  }
  return manifest;
}

std::vector<VersionInfo> Model::versions(const std::string& node_id) const {
  const auto it = nodes_.find(node_id);
  if (it == nodes_.end()) return {};
  std::vector<VersionInfo> out;
  for (const auto& id : it->second.versions) out.push_back(versions_.at(id));
  return out;
}

// No value means an unknown node, a node without a version or a chunk that is gone; an empty file
// gives an empty string instead.
std::optional<std::string> Model::content(const std::string& node_id) const {
  const auto it = nodes_.find(node_id);
  if (it == nodes_.end() || !it->second.info.current_version_id) return std::nullopt;
  std::string out;
  for (const auto& e : versions_.at(*it->second.info.current_version_id).manifest) {
    const auto chunk = chunks_.find(e.hash);
    if (chunk == chunks_.end()) return std::nullopt;
    out += *chunk->second;
  }
  return out;
}

std::optional<std::string> Model::chunk(const std::string& hash) const {
  const auto it = chunks_.find(hash);
  if (it == chunks_.end()) return std::nullopt;
  return *it->second;
}

void Model::auto_snippet(Space& space, const Node& node, bool deleted) {
  if (!auto_snippets_) return;
  std::string summary = node.info.name;
  if (deleted) {
    // A deletion repeats the node's last summary, falling back to the name if it never had one.
    if (const auto it = space.latest_snippet.find(node.info.id); it != space.latest_snippet.end()) {
      summary = space.snippets[it->second].summary;
    }
  } else if (node.info.current_version_id) {
    std::string start;
    for (const auto& e : versions_.at(*node.info.current_version_id).manifest) {
      const auto chunk = chunks_.find(e.hash);
      // Collects at most 200 bytes across chunks: after a first chunk of 150, only 50 are taken
      // from the next. A missing chunk ends the collection early with what is there.
      if (chunk == chunks_.end() || start.size() >= kSummaryBytes) break;
      start += chunk->second->substr(0, kSummaryBytes - start.size());
    }
    summary = summary_of(node.info.name, std::move(start));
  }
  append_snippet(space, node.info.id, std::move(summary), deleted);
}

// The index is noted before push_back, when the current size equals the new entry's position.
// snippets_page uses a sequence number as a count of entries to skip, so numbers and positions
// must advance together, one per entry.
void Model::append_snippet(Space& space, const std::string& node_id, std::string summary,
                           bool deleted) {
  space.latest_snippet[node_id] = space.snippets.size();
  space.snippets.push_back({node_id, ++space.snippet_seq, std::move(summary), deleted});
}

}  // namespace zimbrel::testing::drive_server
