// One hit of a search as the server sends it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "wire/json_codec.hpp"
#include "wire/node_records.hpp"

namespace zimbrel::core::search {

// Any JSON number (integer or not, negative too) as a double.
struct ScoreCodec {
  static bool read(wire::ValueReader& r, double& out);
  static void write(wire::JsonWriter& w, double v);
};

// One hit of a search.
struct SearchHit {
  wire::Node node;
  double score = 0;                    // the server's relevance
  std::optional<std::string> snippet;  // the server's excerpt; absent or null: none

  static constexpr std::string_view kJsonName = "SearchHit";
  template <class F, class Self>
  static void json_fields(F& f, Self& self) {
    f("node", self.node);
    f("score", wire::with<ScoreCodec>(self.score));
    f("snippet", self.snippet);
  }
};

}  // namespace zimbrel::core::search
