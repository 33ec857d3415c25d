// The node and chunk answers: nodes with versions and manifests.
#include "wire/node_records.hpp"

#include "fuzz_target.hpp"
#include "json_round_trip.hpp"

ZIMBREL_FUZZ_TARGET(node_records) {
  namespace remote = zimbrel::core::remote;
  using zimbrel::fuzz::read_and_round_trip;
  const std::string_view text = zimbrel::fuzz::as_text(input);
  read_and_round_trip<remote::Node>(text);
  read_and_round_trip<remote::Version>(text);
  read_and_round_trip<remote::NodeDetail>(text);
  read_and_round_trip<remote::CreateNodeResponse>(text);
  read_and_round_trip<remote::CommitResponse>(text);
  read_and_round_trip<remote::NodeMutationResponse>(text);
  read_and_round_trip<remote::ChunkCheckResponse>(text);
}
