#include "service_unit.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include "console_text.hpp"
#include "wire/json_write.hpp"

namespace zimbrel::client {
namespace {

// A byte below 0x20, DEL, or a C1 control encoded in UTF-8.
bool holds_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

std::expected<std::filesystem::path, std::string> unit_folder(const EnvLookup& env) {
  if (auto config = env("XDG_CONFIG_HOME")) return std::filesystem::path(*config) / "systemd/user";
  if (auto home = env("HOME")) return std::filesystem::path(*home) / ".config/systemd/user";
  return std::unexpected("no home directory");
}

std::expected<std::string, std::string> quote_exec_start(std::string_view path) {
  // A line break would end ExecStart and let the rest of the path become unit settings.
  if (!core::wire::is_valid_utf8(path)) {
    return std::unexpected(
        fmt::format("cannot name {} in a unit: the path is not valid UTF-8", printable(path)));
  }
  if (holds_control(path)) {
    return std::unexpected(fmt::format(
        "cannot name {} in a unit: the path holds a control character", printable(path)));
  }
  std::string text;
  for (char c : path) {
    text += c;
    if (c == '%') text += '%';
  }
  if (text.find_first_of("\\ \"") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string unit_text(std::string_view exec_start) {
  return fmt::format(
      "[Unit]\n"
      "Description=zimbrel Drive sync\n"
      "Documentation=https://zimbrel.example/drive\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={} daemon\n"
      "Restart=on-failure\n"
      "RestartSec=30\n"
      "# Transfers are journaled; give a large upload a moment to commit its last chunk.\n"
      "TimeoutStopSec=30\n"
      "Nice=5\n"
      "IOSchedulingClass=idle\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n",
      exec_start);
}

std::filesystem::path unit_program(const EnvLookup& env,
                                   const std::filesystem::path& running_executable) {
  if (auto image = env("APPIMAGE"); image && image->starts_with('/')) {
    struct stat st {};
    if (::stat(image->c_str(), &st) == 0 && S_ISREG(st.st_mode)) return *image;
  }
  return running_executable;
}

}  // namespace zimbrel::client
