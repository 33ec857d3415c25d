#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zimbrel::client {

// A command's failure: the text main writes as its error line, and whether the words themselves
// were wrong (a usage error, exit status 2) rather than what they asked for (exit status 1).
struct CommandFailure {
  CommandFailure(std::string text) : text(std::move(text)) {}  // NOLINT: any text fails a command
  CommandFailure(const char* text) : text(text) {}             // NOLINT
  // "{what}\n\n{usage}", a usage error.
  static CommandFailure usage_error(std::string_view what);

  std::string text;
  bool usage = false;
};

// The words after a command word, split into positional words and options, each in order and
// unchanged.
struct ParsedArgs {
  struct Option {
    std::string name;                  // without the leading "--"
    std::optional<std::string> value;  // none for a flag
  };
  std::vector<std::string> positionals;
  std::vector<Option> options;
};

// What a command takes after its word.
struct CommandSyntax {
  std::string_view command;
  std::span<const std::string_view> value_options;
  std::span<const std::string_view> flags;
  std::size_t max_positionals = 0;
};
// max_positionals of a command that takes any number of words (the query of search).
inline constexpr std::size_t kAnyNumberOfWords = std::numeric_limits<std::size_t>::max();

// Reads the words left to right: a word of two or more characters that starts with "--" is an
// option named by the rest; a name in `value_options` takes the next word as its value, whatever
// it looks like ("--{}" needs a value" when there is none); a name in `flags` is a flag. There is
// no "--name=value" form. Every other word ("", "-", "-x" included) is positional. Usage errors:
// a value option at the end, any other option ("unknown option --{} for {command}"), and more
// positional words than the command takes ("too many words for {command}: {first extra}").
std::expected<ParsedArgs, CommandFailure> parse_args(std::span<const std::string> args,
                                                     const CommandSyntax& syntax);

// The positional word at `index`, or the usage error "missing <{placeholder}>".
std::expected<std::string, CommandFailure> required_positional(
    const std::vector<std::string>& positionals, std::size_t index, std::string_view placeholder);

// The value of the first option of that name that carries one (flags are passed over).
std::optional<std::string> option_value(const std::vector<ParsedArgs::Option>& options,
                                        std::string_view name);
// The values of every option of that name that carries one, in order.
std::vector<std::string> option_values(const std::vector<ParsedArgs::Option>& options,
                                       std::string_view name);
// Whether any option has the name, with or without a value ("watch", "wait", "keep-files").
bool has_option(const std::vector<ParsedArgs::Option>& options, std::string_view name);
bool has_keep_files(const std::vector<ParsedArgs::Option>& options);

// The number in decimal digits, or "-".
std::string optional_number_text(std::optional<std::uint64_t> number);
// "--max-size must be a number of bytes".
std::string max_size_error();

}  // namespace zimbrel::client
