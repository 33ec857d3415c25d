/*
 * Builds the text of a systemd user unit, and finds the folder it belongs in and the program it
 * starts. quote_exec_start and environment_line refuse values that a unit line cannot hold and
 * escape the rest. unit_text inserts its arguments as they are, so they must already have been
 * through those two.
 */
#include "service_unit.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <optional>

#include "console_text.hpp"
#include "wire/json_write.hpp"

namespace zimbrel::client {
namespace {

// A byte below 0x20, DEL, or a C1 control encoded in UTF-8.
bool holds_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and count
    // as below 0x20.
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // C1 controls are U+0080 to U+009F, encoded as C2 80 to C2 9F. U+0085 (C2 85) is caught, while
    // a no-break space (C2 A0) passes.
    if (b == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Why `text` cannot stand in a unit line, if it cannot.
std::optional<std::string_view> unfit_for_a_unit(std::string_view text) {
  // A line break would end the setting and let the rest become unit settings.
  if (!core::wire::is_valid_utf8(text)) return "is not valid UTF-8";
  if (holds_control(text)) return "holds a control character";
  return std::nullopt;
}

// systemd expands "%" specifiers in the settings written here.
std::string with_percent_doubled(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

std::string in_double_quotes(std::string_view text) {
  std::string quoted = "\"";
  for (char c : text) {
    // Inside the quotes a backslash or a quote would otherwise be read as syntax: a"b becomes
    // "a\"b".
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

}  // namespace

std::expected<std::filesystem::path, std::string> unit_folder(const EnvLookup& env) {
  if (auto config = env("XDG_CONFIG_HOME")) return std::filesystem::path(*config) / "systemd/user";
  if (auto home = env("HOME")) return std::filesystem::path(*home) / ".config/systemd/user";
  return std::unexpected("no home directory");
}

std::expected<std::string, std::string> quote_exec_start(std::string_view path) {
  if (auto why = unfit_for_a_unit(path)) {
    return std::unexpected(
        fmt::format("cannot name {} in a unit: the path {}", printable(path), *why));
  }
  std::string text = with_percent_doubled(path);
  // Only a space, a backslash or a quote calls for quoting, as other white space such as tabs was
  // refused above as a control character. "/opt/100%" becomes /opt/100%% without quotes; "/opt/my
  // app" gets them.
  if (text.find_first_of("\\ \"") == std::string::npos) return text;
  return in_double_quotes(text);
}

std::expected<std::string, std::string> environment_line(std::string_view name,
                                                         std::string_view value) {
  if (auto why = unfit_for_a_unit(value)) {
    return std::unexpected(
        fmt::format("cannot pass {}={} to the unit: the value {}", name, printable(value), *why));
  }
  // The quotes enclose the name as well as the value, so a value with spaces stays one assignment:
  // A and "b c" give Environment="A=b c".
  return "Environment=" + in_double_quotes(with_percent_doubled(fmt::format("{}={}", name, value)));
}

std::string unit_text(std::string_view exec_start, std::span<const std::string> environment) {
  std::string settings;
  // Each line brings its own line feed, so ExecStart starts a fresh line in the template whether
  // or not there are any settings.
  for (const std::string& line : environment) settings += line + "\n";
  return fmt::format(
      "[Unit]\n"
      "Description=zimbrel Drive sync\n"
      "Documentation=https://zimbrel.example/drive\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "{}ExecStart={} daemon\n"
      "Restart=on-failure\n"
      "RestartSec=30\n"
      "# Transfers are journaled; give a large upload a moment to commit its last chunk.\n"
      "TimeoutStopSec=30\n"
      "Nice=5\n"
      "IOSchedulingClass=idle\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n",
      settings, exec_start);
}

std::filesystem::path unit_program(const EnvLookup& env,
                                   const std::filesystem::path& running_executable) {
  // Inside a running AppImage the executable lies in a temporary mount that goes away on exit, so
  // the unit must name the image file instead. A relative path, or one that is not a regular file,
  // is ignored; stat follows links, so a link to the image counts.
  if (auto image = env("APPIMAGE"); image && image->starts_with('/')) {
    struct stat st {};
    if (::stat(image->c_str(), &st) == 0 && S_ISREG(st.st_mode)) return *image;
  }
  return running_executable;
}

}  // namespace zimbrel::client
