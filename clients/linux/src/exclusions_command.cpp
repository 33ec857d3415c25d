// exclusions <connection> show|set.
#include <fmt/format.h>

#include <charconv>

#include "api/core_api.hpp"
#include "command_support.hpp"
#include "commands.hpp"
#include "connection_pick.hpp"
#include "console_text.hpp"

namespace zimbrel::client {
namespace {

// An optional "+", then digits only, within 64 bits.
std::optional<std::uint64_t> byte_count(std::string_view text) {
  // std::from_chars takes no plus sign, so it is removed here; a lone "+" is then empty and
  // refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // 18446744073709551616 is one more than 64 bits hold: from_chars reports it as out of range, and
  // the result is none instead of a wrapped number.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// For reading, not for parsing back: a semicolon inside a part looks like a separator, and an
// empty first part leaves no trace.
std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) {
    if (!text.empty()) text += ';';
    text += part;
  }
  return printable(text);
}

}  // namespace

CommandResult exclusions_command(core::api::CoreApi& api, const ParsedArgs& args) {
  auto connection = named_connection(api, args.positionals);
  if (!connection) return std::unexpected(connection.error());
  auto word = required_positional(args.positionals, 1, "show|set");
  if (!word) return std::unexpected(word.error());

  if (*word == "set") {
    // Starts empty and is not filled from the stored exclusions, so an option left out is passed
    // on as no value or an empty list.
    core::policy::ExclusionSet set;
    if (auto size = option_value(args.options, "max-size")) {
      set.max_size = byte_count(*size);
      // Without this check a mistyped size would pass as no size at all, since both are an empty
      // optional.
      if (!set.max_size) return std::unexpected(max_size_error());
    }
    set.patterns = option_values(args.options, "pattern");
    set.folders = option_values(args.options, "folder");
    if (auto done = api.set_exclusions(connection->id, set); !done) {
      return core_failure(done.error());
    }
    return {};
  }
  if (*word == "show") {
    auto set = api.get_exclusions(connection->id);
    if (!set) return core_failure(set.error());
    write_whole(stdout,
                fmt::format("patterns: {}\nmax size: {}\nfolders:  {}\n", joined(set->patterns),
                            optional_number_text(set->max_size), joined(set->folders)));
    return {};
  }
  // Reached only after the connection was found, so a wrong connection is reported before a wrong
  // word.
  return std::unexpected(fmt::format("unknown exclusions command {}", *word));
}

}  // namespace zimbrel::client
