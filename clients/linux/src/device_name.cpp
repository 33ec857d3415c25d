/*
 * Tries the name sources in turn and stops at the first that decides, so the file is read only
 * without an option and without a UTF-8 HOSTNAME.
 */
#include "device_name.hpp"

#include "text_file.hpp"
#include "values/unicode_text.hpp"
#include "wire/json_write.hpp"

namespace zimbrel::client {

std::string default_device_name(const std::optional<std::string>& device, const EnvLookup& env,
                                const std::filesystem::path& hostname_file) {
  constexpr std::string_view kFallback = "zimbrel-drive-client";
  if (device) return *device;
  if (auto host = env("HOSTNAME"); host && core::wire::is_valid_utf8(*host)) {
    return host->empty() ? std::string(kFallback) : *host;
  }
  // An unreadable or non-UTF-8 file is no error, it just leaves the fallback.
  if (auto text = read_text_file(hostname_file); text && core::wire::is_valid_utf8(*text)) {
    std::string_view trimmed = core::trim_white_space(*text);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(kFallback);
}

}  // namespace zimbrel::client
