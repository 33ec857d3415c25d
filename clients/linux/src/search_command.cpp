// search <connection> <query>.
#include <fmt/format.h>

#include <algorithm>

#include "api/core_api.hpp"
#include "command_support.hpp"
#include "commands.hpp"
#include "connection_pick.hpp"
#include "console_text.hpp"

namespace zimbrel::client {

// One line per hit, its score with two decimals; a snippet on the next line, on one line.
std::string search_lines(const std::vector<core::search::SearchResult>& results) {
  std::string lines;
  for (const core::search::SearchResult& r : results) {
    lines += fmt::format("{:>6.2f}  {}  {}\n", r.score, printable(r.name),
                         r.path ? printable(*r.path) : std::string("(not local)"));
    if (r.snippet) {
      // A copy, because the results are const. Line feeds become spaces before printable sees the
      // text.
      std::string snippet = *r.snippet;
      std::replace(snippet.begin(), snippet.end(), '\n', ' ');
      // Eight spaces put the snippet under the name: six columns of score and two of gap.
      lines += "        " + printable(snippet) + "\n";
    }
  }
  return lines;
}

// The first positional picks the connection and the others, joined by single spaces, form the
// query, so several words need no quotes: "search work big report" looks for "big report" in
// "work". With no further words an empty query goes to api.search.
CommandResult search_command(core::api::CoreApi& api, const ParsedArgs& args) {
  auto connection = named_connection(api, args.positionals);
  if (!connection) return std::unexpected(connection.error());
  std::string query;
  for (std::size_t i = 1; i < args.positionals.size(); ++i) {
    if (i > 1) query += ' ';
    query += args.positionals[i];
  }
  auto results = api.search(connection->id, query);
  if (!results) {
    return core_failure(results.error(),
                        fmt::format("another process (the daemon) runs this connection's engine, "
                                    "and search runs only there: {}",
                                    kStopTheDaemon));
  }
  write_whole(stdout, search_lines(*results));
  return {};
}

}  // namespace zimbrel::client
