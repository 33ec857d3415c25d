#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zimbrel::core {

// The setting `mode`: keep every file local, or keep files as placeholders fetched on demand.
enum class SyncMode : std::uint8_t { AllLocal = 0, SaveSpace = 1 };

// "all_local" or "save_space", exactly; any other text is an unknown mode (nullopt), which every
// reader treats as AllLocal.
inline std::optional<SyncMode> parse_mode(std::string_view text) {
  if (text == "all_local") return SyncMode::AllLocal;
  if (text == "save_space") return SyncMode::SaveSpace;
  return std::nullopt;
}

// The setting's text of a mode.
inline std::string_view mode_text(SyncMode mode) {
  return mode == SyncMode::SaveSpace ? "save_space" : "all_local";
}

}  // namespace zimbrel::core
