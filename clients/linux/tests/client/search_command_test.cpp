// search against the server's index: scores with two decimals, "(not local)" for nodes this
// connection has no item of, the snippet on one line.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "client_run.hpp"
#include "fault.hpp"

namespace zimbrel::client::testing {
namespace {

namespace ds = zimbrel::testing::drive_server;

// The hits' scores replaced, in the answer's order.
std::string with_scores(const std::string& body) {
  nlohmann::json answer = nlohmann::json::parse(body);
  // The hits are either the answer itself, when it is an array, or the array held by a member of
  // the answer object. The member is found by its type, not its key, and with several arrays the
  // last one visited would be taken.
  nlohmann::json* hits = &answer;
  if (answer.is_object()) {
    for (auto& [key, value] : answer.items()) {
      if (value.is_array()) hits = &value;
    }
  }
  // Chosen for the score column, six wide with two decimals: 0.5 is padded to "  0.50", 12.345
  // rounds to " 12.35", and 1234.5 overflows the column as "1234.50" instead of being cut.
  const double scores[] = {0.5, 12.345, 1234.5};
  std::size_t i = 0;
  for (auto& hit : *hits) {
    if (i < 3) hit["score"] = scores[i++];
  }
  return answer.dump();
}

using SearchCommandTest = ClientRunTest;

TEST_F(SearchCommandTest, LinesOfTheHitsInTheServersOrder) {
  const std::string id = add_account("A", "one");
  ASSERT_FALSE(id.empty());
  const auto space = server_.space(user_.personal_space_id);
  ASSERT_TRUE(space);
  const auto first = server_.create_file(space->root_node_id, "alpha.txt", "a");
  server_.create_file(space->root_node_id, "alpha2.txt", "b");
  server_.create_file(space->root_node_id, "alpha3.txt", "c");
  // Only the first file gets a snippet of its own, with a line feed that must come out as a space.
  // The other two show their contents, "b" and "c".
  server_.add_index_snippet(user_.personal_space_id, first.id, "first line\nsecond line");
  server_.add_fault({.method = "GET",
                     .path = "/search",
                     .times = ds::kAlways,
                     .fault = ds::Fault::rewrite(with_scores)});

  // The first eight characters of the id are enough to name the connection, and the upper-case
  // query still finds the lower-case names.
  Outcome found = run({"search", id.substr(0, 8), "ALPHA"});
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_EQ(found.out,
            "  0.50  alpha.txt  (not local)\n"
            "        first line second line\n"
            " 12.35  alpha2.txt  (not local)\n"
            "        b\n"
            "1234.50  alpha3.txt  (not local)\n"
            "        c\n");
  EXPECT_EQ(found.err, "");

  Outcome empty = run({"search", id.substr(0, 8)});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.out, "");
}

}  // namespace
}  // namespace zimbrel::client::testing
