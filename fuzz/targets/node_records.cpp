// The node and chunk answers: nodes with versions and manifests, and the download's check of a
// version's manifest: one it lets through covers the file from 0 to its size without gap or
// overlap.
#include "wire/node_records.hpp"

#include <cstdint>

#include "engine/downloads/download_manifest.hpp"
#include "fuzz_target.hpp"
#include "json_round_trip.hpp"

namespace {

void check_manifest(const zimbrel::core::wire::Version& version) {
  namespace engine = zimbrel::core::engine;
  if (!version.manifest) return;
  if (!engine::validate_manifest(*version.manifest, version.size_bytes)) return;
  std::uint64_t next = 0;
  for (const auto& entry : *version.manifest) {
    FUZZ_CHECK(entry.offset == next);
    FUZZ_CHECK(entry.size >= 1 && entry.size <= engine::kMaxManifestChunk);
    next += entry.size;
  }
  FUZZ_CHECK(next == version.size_bytes);
}

}  // namespace

ZIMBREL_FUZZ_TARGET(node_records) {
  namespace wire = zimbrel::core::wire;
  using zimbrel::fuzz::read_and_round_trip;
  const std::string_view text = zimbrel::fuzz::as_text(input);
  read_and_round_trip<wire::Node>(text);
  read_and_round_trip<wire::Version>(text);
  read_and_round_trip<wire::NodeDetail>(text);
  read_and_round_trip<wire::CreateNodeResponse>(text);
  read_and_round_trip<wire::CommitResponse>(text);
  read_and_round_trip<wire::NodeMutationResponse>(text);
  read_and_round_trip<wire::ChunkCheckResponse>(text);

  if (auto version = zimbrel::core::wire::read_json<wire::Version>(text)) check_manifest(*version);
  auto detail = zimbrel::core::wire::read_json<wire::NodeDetail>(text);
  if (detail && detail->version) check_manifest(*detail->version);
}
