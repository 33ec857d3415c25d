/*
 * Checks the command line's building blocks by calling them directly, without a child process or a
 * server: parsing words, finding a connection by id prefix, choosing the home folder and device
 * name, and wording errors. The table tests walk their cases in one loop, and several keep the
 * result or the failure text in the same string. Environment variables come from maps through
 * env_of, so the machine's own settings do not matter. The shown-id test feeds its result back
 * into find_connection, because what is displayed must also be accepted.
 */
#include "command_line.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "connection_pick.hpp"
#include "device_name.hpp"
#include "env_of.hpp"
#include "error_message.hpp"
#include "home.hpp"
#include "temp_dir.hpp"
#include "usage.hpp"

namespace zimbrel::client {
namespace {

using zimbrel::testing::TempDir;

using testing::env_of;

// "pos|pos ; name=value|flag" for compact expectations.
std::string shown(const ParsedArgs& parsed) {
  // Brackets keep empty words visible, and the "=" tells an option with an empty value,
  // "device=[]", from a flag, "watch". Order and repeats are kept, so the expectations cover them
  // too.
  std::string text;
  for (const auto& p : parsed.positionals) text += "[" + p + "]";
  text += " ;";
  for (const auto& o : parsed.options) {
    text += " " + o.name;
    if (o.value) text += "=[" + *o.value + "]";
  }
  return text;
}

TEST(ParseArgs, SplitsPositionalWordsAndOptions) {
  const std::vector<std::string_view> value_options = {"device", "root", "totp", "mode"};
  const std::vector<std::string_view> flags = {"watch"};
  const CommandSyntax syntax{
      .command = "cmd", .value_options = value_options, .flags = flags, .max_positionals = 4};
  // Unknown options and surplus words carry the whole usage text after the message; a missing
  // value does not, though it counts as a usage error as well.
  const std::string usage = "\n\n" + std::string(usage_text());
  struct Case {
    std::vector<std::string> args;
    std::string parsed;  // or the failure
    bool usage_error = false;
  };
  // A value option takes the next word whatever it looks like, so in `s --device --root` the
  // device is "--root". Only words that begin with two dashes are options: "-", "-x" and the empty
  // word stay positional. With at most four positionals, the six-word case fails at "e", the first
  // one too many.
  const Case cases[] = {
      {{"https://s", "a@b"}, "[https://s][a@b] ;"},
      {{"--device", "laptop", "s", "--root", "/r", "e"}, "[s][e] ; device=[laptop] root=[/r]"},
      {{"s", "--device", "--root"}, "[s] ; device=[--root]"},
      {{"--device", ""}, " ; device=[]"},
      {{"--watch", "x", "--watch"}, "[x] ; watch watch"},
      {{"", "-", "-x", "-device"}, "[][-][-x][-device] ;"},
      {{"--device"}, "--device needs a value", true},
      {{"s", "e", "--totp"}, "--totp needs a value", true},
      // Whatever the command does not take is a usage error, not a word passed over.
      {{"--device=laptop"}, "unknown option --device=laptop for cmd" + usage, true},
      {{"--watch", "--unknown", "x"}, "unknown option --unknown for cmd" + usage, true},
      {{"--", "x"}, "unknown option -- for cmd" + usage, true},
      {{"a", "b", "c", "d", "e", "f"}, "too many words for cmd: e" + usage, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parsed);
    auto parsed = parse_args(c.args, syntax);
    EXPECT_EQ(parsed ? shown(*parsed) : parsed.error().text, c.parsed);
    // The `!parsed &&` comes first because a successful result holds no error to read.
    EXPECT_EQ(!parsed && parsed.error().usage, c.usage_error);
  }
}

TEST(ParseArgs, LookupsOnTheOptions) {
  const std::vector<std::string_view> value_options = {"pattern", "folder", "max-size"};
  const std::vector<std::string_view> flags = {"wait", "keep-files"};
  const CommandSyntax syntax{.command = "cmd",
                             .value_options = value_options,
                             .flags = flags,
                             .max_positionals = kAnyNumberOfWords};
  // Read from the left, the second --pattern takes "--folder" as its value and the last --folder
  // takes "--keep-files". That leaves --wait as the only flag, although --keep-files is among the
  // words.
  const std::vector<std::string> args = {"c",        "set",      "--pattern",   "*.tmp",
                                         "--folder", "a",        "--pattern",   "--folder",
                                         "--wait",   "--folder", "--keep-files"};
  auto parsed = parse_args(args, syntax);
  ASSERT_TRUE(parsed);
  // For a repeated option the single lookup gives the first value, while option_values gives them
  // all in the order typed.
  EXPECT_EQ(option_value(parsed->options, "pattern"), "*.tmp");
  EXPECT_EQ(option_values(parsed->options, "pattern"),
            (std::vector<std::string>{"*.tmp", "--folder"}));
  EXPECT_EQ(option_values(parsed->options, "folder"),
            (std::vector<std::string>{"a", "--keep-files"}));
  EXPECT_EQ(option_value(parsed->options, "max-size"), std::nullopt);
  EXPECT_FALSE(has_keep_files(parsed->options)) << "it was a value";
  EXPECT_TRUE(has_option(parsed->options, "wait"));
  EXPECT_TRUE(
      has_keep_files(parse_args(std::vector<std::string>{"c", "--keep-files"}, syntax)->options));
  EXPECT_FALSE(has_option(parsed->options, "watch"));

  // A flag of a value option's name is passed over by the value lookup.
  ParsedArgs with_flag;
  with_flag.options = {{"device", std::nullopt}, {"device", "second"}};
  EXPECT_EQ(option_value(with_flag.options, "device"), "second");
}

TEST(ParseArgs, AMissingPositionalNamesItsPlaceholder) {
  const std::vector<std::string> positionals = {"abc"};
  EXPECT_EQ(*required_positional(positionals, 0, "connection"), "abc");
  // Index 1 is one past the only word, so the failure shows the given placeholder in angle
  // brackets.
  const auto missing = required_positional(positionals, 1, "show|set");
  EXPECT_EQ(missing.error().text, "missing <show|set>\n\n" + std::string(usage_text()));
  EXPECT_TRUE(missing.error().usage);
  EXPECT_EQ(optional_number_text(std::nullopt), "-");
  // The largest 64-bit unsigned value must print in full, without passing through a signed or
  // floating type.
  EXPECT_EQ(optional_number_text(18446744073709551615u), "18446744073709551615");
  EXPECT_EQ(max_size_error(), "--max-size must be a number of bytes");
}

ConnectionSummary connection(const char* id) {
  ConnectionSummary c;
  // The parse result is dereferenced unchecked, so callers must pass a well-formed id.
  c.id = *core::Uuid::parse(id);
  return c;
}

TEST(FindConnection, MatchesPrefixesOfTheLowerCaseId) {
  // The two ids share "0190a" and part at the sixth character, so "0190a" is ambiguous and
  // "0190aa" is not.
  const std::vector<ConnectionSummary> two = {connection("0190aa12-0000-7000-8000-000000000001"),
                                              connection("0190ab00-0000-7000-8000-000000000002")};
  const std::vector<ConnectionSummary> one = {two[0]};
  const std::string none = "no such connection; see 'list'";
  const std::string several = "several connections match; give the id from 'list'";
  struct Case {
    const std::vector<ConnectionSummary>* list;
    std::string prefix;
    std::string found;  // the id, or the failure
  };
  // An empty prefix matches whatever is listed: found with one connection, ambiguous with two.
  // Matching is on the text as printed, so upper case does not match, and "0190aa120000" fails
  // because the id has a hyphen after its eighth character.
  const Case cases[] = {
      {&two, "0190aa", "0190aa12-0000-7000-8000-000000000001"},
      {&two, "0190ab00-0000-7000-8000-000000000002", "0190ab00-0000-7000-8000-000000000002"},
      {&two, "0190a", several},
      {&two, "", several},
      {&one, "", "0190aa12-0000-7000-8000-000000000001"},
      {&two, "0190AA", none},
      {&two, "0190aa120000", none},
      {&two, "x", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto found = find_connection(*c.list, c.prefix);
    EXPECT_EQ(found ? found->id.to_string() : found.error(), c.found);
  }
  // No prefix selects all connections, and an empty list is then no failure. An empty string is
  // still a prefix, so with two connections it is ambiguous.
  EXPECT_EQ(select_connections(two, std::nullopt)->size(), 2u);
  EXPECT_EQ(select_connections(std::vector<ConnectionSummary>{}, std::nullopt)->size(), 0u);
  EXPECT_EQ(select_connections(two, std::string("0190ab"))->front().id, two[1].id);
  EXPECT_EQ(select_connections(two, std::string("")).error(), several);
}

TEST(ShownId, TheShortestUniquePrefixOfAtLeastEightCharacters) {
  const auto id = [](const char* text) { return *core::Uuid::parse(text); };
  const core::ConnectionId a = id("01a26e7f-aae6-7000-8000-000000000001");
  struct Case {
    const char* name;
    std::vector<core::ConnectionId> others;
    std::string shown;
  };
  // Past a hyphen, the first other id already differs in its eighth character, but the second
  // shares everything up to "aae", so 13 characters are needed. In the last case only the final
  // character differs and the whole id is shown.
  const Case cases[] = {
      {"alone", {}, "01a26e7f"},
      {"apart in the first eight", {id("0190ab00-0000-7000-8000-000000000002")}, "01a26e7f"},
      // Linked in the same second: the time in the first characters is the same.
      {"the same second", {id("01a26e7f-ab01-7000-8000-000000000002")}, "01a26e7f-aa"},
      {"past a hyphen",
       {id("01a26e7e-0000-7000-8000-000000000002"), id("01a26e7f-aae7-7000-8000-000000000003")},
       "01a26e7f-aae6"},
      {"the same millisecond",
       {id("01a26e7f-aae6-7000-8000-000000000002")},
       "01a26e7f-aae6-7000-8000-000000000001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<core::ConnectionId> all = c.others;
    all.push_back(a);  // its own id among them changes nothing
    const std::string shown = shown_id(a, all);
    EXPECT_EQ(shown, c.shown);
    // Commands take it: it names this connection and no other.
    std::vector<ConnectionSummary> listed;
    for (const core::ConnectionId& each : all)
      listed.push_back(connection(each.to_string().c_str()));
    auto found = find_connection(listed, shown);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->id, a);
  }
}

TEST(ResolveHome, TheFirstSetVariableWins) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string home;  // or the failure
  };
  // A variable that is set but empty still wins: an empty ZIMBREL_DRIVE_HOME gives an empty path
  // instead of moving on to HOME, and an empty XDG_DATA_HOME gives the relative "zimbrel-drive".
  // ZIMBREL_DRIVE_HOME is taken as it is, while the others get a subfolder appended.
  const Case cases[] = {
      {{{"ZIMBREL_DRIVE_HOME", "/z"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/z"},
      {{{"ZIMBREL_DRIVE_HOME", ""}, {"HOME", "/h"}}, ""},
      {{{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/x/zimbrel-drive"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}, "zimbrel-drive"},
      {{{"HOME", "/h"}, {"USERPROFILE", "/u"}}, "/h/.local/share/zimbrel-drive"},
      {{{"USERPROFILE", "/u"}}, "/u/.local/share/zimbrel-drive"},
      {{}, "no home directory; set ZIMBREL_DRIVE_HOME"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home);
    auto home = resolve_home(env_of(c.vars));
    EXPECT_EQ(home ? home->native() : home.error(), c.home);
  }
}

TEST(DefaultDeviceName, OptionThenHostnameThenTheFileThenTheFallback) {
  TempDir dir;
  std::ofstream(dir / "hostname") << "  workstation\n";
  std::ofstream(dir / "blank") << " \n";
  struct Case {
    const char* name;
    std::optional<std::string> device;
    std::map<std::string, std::string> vars;
    std::string file;
    std::string expected;
  };
  // An empty HOSTNAME leads straight to the fallback name, but one that is not UTF-8 is passed
  // over and the file is read. Only the file's text is trimmed; the option and HOSTNAME keep their
  // spaces, and an empty option is kept as given.
  const Case cases[] = {
      {"the option as given", "", {{"HOSTNAME", "h"}}, "hostname", ""},
      {"HOSTNAME unchanged", std::nullopt, {{"HOSTNAME", " h "}}, "hostname", " h "},
      {"HOSTNAME empty", std::nullopt, {{"HOSTNAME", ""}}, "hostname", "zimbrel-drive-client"},
      {"HOSTNAME not UTF-8", std::nullopt, {{"HOSTNAME", "\xff"}}, "hostname", "workstation"},
      {"the file trimmed", std::nullopt, {}, "hostname", "workstation"},
      {"a blank file", std::nullopt, {}, "blank", "zimbrel-drive-client"},
      {"no file", std::nullopt, {}, "missing", "zimbrel-drive-client"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(default_device_name(c.device, env_of(c.vars), dir / c.file), c.expected);
  }
}

TEST(ErrorMessage, AsksForTheTwoFactorCode) {
  core::ServerError totp;
  totp.status = 401;
  totp.code = core::ErrorCode::TotpRequired;
  totp.message = "code needed";
  EXPECT_EQ(error_message(core::CoreError(totp)),
            "this account needs a two-factor code: repeat with --totp CODE");
  // Only the code differs from the first error, so the change from advice to the server's own
  // message comes from the code and not from status 401.
  core::ServerError other = totp;
  other.code = core::ErrorCode::TotpInvalid;
  EXPECT_EQ(error_message(core::CoreError(other)), "server: TOTP_INVALID: code needed");
  EXPECT_EQ(error_message(core::CoreError::secret_store("illegal secret key")),
            "secret store: illegal secret key");
}

}  // namespace
}  // namespace zimbrel::client
