#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "policy/glob.hpp"
#include "store/item.hpp"

namespace zimbrel::core::policy {

// The most compiled patterns and the most folders one EvictionSettings keeps.
inline constexpr std::size_t kMaxExclusionEntries = 1024;

// The user's exclusions as stored.
struct ExclusionSet {
  std::optional<std::uint64_t> max_size;  // files whose server size is larger are excluded
  std::vector<std::string> patterns;      // each may hold several patterns split by ';'
  std::vector<std::string> folders;       // relative to the sync root, as the user wrote them

  friend bool operator==(const ExclusionSet&, const ExclusionSet&) = default;
};

// The compiled exclusions and mode that effective pins are decided from. Immutable once built;
// shared by pointer (PolicyHolder).
struct EvictionSettings {
  std::optional<std::uint64_t> max_size;
  std::vector<CompiledPattern> patterns;  // at most kMaxExclusionEntries
  std::vector<std::string> folders;       // normalised, none empty, at most kMaxExclusionEntries
  std::uint32_t dehydrate_days = 0;
  bool save_space = false;
};

// Patterns: every entry split and compiled, cut after kMaxExclusionEntries in total. Folders:
// the first kMaxExclusionEntries entries normalised, empty results dropped.
EvictionSettings compile_eviction_settings(const ExclusionSet& set, std::uint32_t dehydrate_days,
                                           bool save_space);

// '\' becomes '/', empty and "." segments are dropped, the rest joined with single '/'. ".."
// stays as it is; letter case is kept.
std::string normalize_folder_path(std::string_view text);

// Whether `path` (relative to the sync root; invalid UTF-8 replaced by U+FFFD, then normalised)
// is one of `folders` or lies under one; byte-wise and case-sensitive.
bool under_excluded_folder(const std::vector<std::string>& folders,
                           const std::filesystem::path& path);

// The pin that applies to an item; never Inherit. `pin` is the explicit pin of the item or its
// nearest ancestor (Inherit counts as none); `size` is the server size. First hit wins: the
// explicit pin; OnlineOnly in save-space mode; for a file, OnlineOnly when larger than
// max_size or when its name matches a pattern; OnlineOnly under an excluded folder;
// otherwise AlwaysLocal.
store::Pin resolve_effective_pin(const EvictionSettings& settings, std::optional<store::Pin> pin,
                                 const std::filesystem::path& path, bool is_file,
                                 std::int64_t size);

}  // namespace zimbrel::core::policy
