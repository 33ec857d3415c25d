/*
 * Splits the words after a command word into positionals and options, and gives commands small
 * helpers for reading the result. parse_args makes one pass and stops at the first word that
 * breaks the command's CommandSyntax. The failures built here have their usage mark set, which
 * main turns into exit status 2. The lookup helpers search the parsed option list by name and know
 * nothing of the syntax behind it.
 */
#include "command_line.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "usage.hpp"

namespace zimbrel::client {

CommandFailure CommandFailure::usage_error(std::string_view what) {
  CommandFailure failure(fmt::format("{}\n\n{}", what, usage_text()));
  failure.usage = true;
  return failure;
}

std::expected<ParsedArgs, CommandFailure> parse_args(std::span<const std::string> args,
                                                     const CommandSyntax& syntax) {
  const auto named = [](std::span<const std::string_view> names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  ParsedArgs parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word.size() < 2 || !word.starts_with("--")) {
      // Checked before the push: a limit of 2 takes two words and fails on the third, and a limit
      // of 0 fails on the first.
      if (parsed.positionals.size() == syntax.max_positionals) {
        return std::unexpected(CommandFailure::usage_error(
            fmt::format("too many words for {}: {}", syntax.command, word)));
      }
      parsed.positionals.push_back(word);
      continue;
    }
    std::string name = word.substr(2);
    // Flags are looked up first, so a name listed as both would be a flag and leave the next word
    // to be read by itself.
    if (named(syntax.flags, name)) {
      parsed.options.push_back({std::move(name), std::nullopt});
      continue;
    }
    if (!named(syntax.value_options, name)) {
      return std::unexpected(CommandFailure::usage_error(
          fmt::format("unknown option {} for {}", word, syntax.command)));
    }
    // This failure is the short line alone, without the usage text, so the mark is set by hand to
    // keep exit status 2.
    if (i + 1 == args.size()) {
      CommandFailure failure(fmt::format("--{} needs a value", name));
      failure.usage = true;
      return std::unexpected(std::move(failure));
    }
    // The increment uses up the value, so the loop never reads it as a word of its own: with a
    // value option "x", the words "--x --y z" give x the value "--y" and leave z positional.
    parsed.options.push_back({std::move(name), args[++i]});
  }
  return parsed;
}

std::expected<std::string, CommandFailure> required_positional(
    const std::vector<std::string>& positionals, std::size_t index, std::string_view placeholder) {
  if (index < positionals.size()) return positionals[index];
  return std::unexpected(CommandFailure::usage_error(fmt::format("missing <{}>", placeholder)));
}

std::optional<std::string> option_value(const std::vector<ParsedArgs::Option>& options,
                                        std::string_view name) {
  for (const auto& option : options) {
    if (option.name == name && option.value) return option.value;
  }
  return std::nullopt;
}

std::vector<std::string> option_values(const std::vector<ParsedArgs::Option>& options,
                                       std::string_view name) {
  std::vector<std::string> values;
  for (const auto& option : options) {
    if (option.name == name && option.value) values.push_back(*option.value);
  }
  return values;
}

bool has_option(const std::vector<ParsedArgs::Option>& options, std::string_view name) {
  return std::any_of(options.begin(), options.end(),
                     [&](const ParsedArgs::Option& option) { return option.name == name; });
}

bool has_keep_files(const std::vector<ParsedArgs::Option>& options) {
  return has_option(options, "keep-files");
}

std::string optional_number_text(std::optional<std::uint64_t> number) {
  return number ? std::to_string(*number) : "-";
}

std::string max_size_error() { return "--max-size must be a number of bytes"; }

}  // namespace zimbrel::client
