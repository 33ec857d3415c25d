#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zimbrel::client {

// The whole file's bytes, or the errno of the failure.
std::expected<std::string, int> read_text_file(const std::filesystem::path& path);

// Replaces the file's content with `text` (created with mode 0666 before the umask), or the
// errno of the failure.
std::expected<void, int> write_text_file(const std::filesystem::path& path, std::string_view text);

// The system's text for an errno, as every client message shows it.
std::string system_text(int err);

}  // namespace zimbrel::client
