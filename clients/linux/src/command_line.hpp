#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zimbrel::client {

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

// Reads the words left to right: a word of two or more characters that starts with "--" is an
// option named by the rest; a name in `value_options` takes the next word as its value, whatever
// it looks like ("--{}" needs a value" when there is none); any other name is a flag, unknown
// ones included. There is no "--name=value" form. Every other word ("", "-", "-x" included) is
// positional.
std::expected<ParsedArgs, std::string> parse_args(std::span<const std::string> args,
                                                  std::span<const std::string_view> value_options);

// The positional word at `index`, or "missing <{placeholder}>\n\n{usage}".
std::expected<std::string, std::string> required_positional(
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
