/*
 * Compiles the stored exclusions and decides from them whether an item stays local or is online
 * only. Excluded folders and the paths tested against them both go through normalize_folder_path,
 * so a plain byte comparison is enough. Size and name rules apply to files only, the folder rule
 * to folders as well.
 */
#include "policy/exclusions.hpp"

#include "values/unicode_text.hpp"
#include "wire/json_write.hpp"

namespace zimbrel::core::policy {
namespace {

using store::Pin;

// The last component of `path` when it is a normal name; none for "..", a bare root or an
// empty path. Trailing "/" and "." components are passed over.
std::optional<std::string_view> file_name_of(const std::string& path) {
  std::optional<std::string_view> last;
  std::string_view rest = path;
  while (!rest.empty()) {
    const std::size_t cut = rest.find('/');
    const std::string_view part = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (part.empty() || part == ".") continue;
    last = part;
  }
  // Only the last component matters: "../b" gives "b", "a/.." gives none.
  if (last && *last == "..") return std::nullopt;
  return last;
}

bool name_excluded(const EvictionSettings& settings, const std::filesystem::path& path) {
  const auto name = file_name_of(path.native());
  // A name that is not valid UTF-8 matches no pattern, whereas the folder check still runs on such
  // a path.
  if (!name || !wire::is_valid_utf8(*name)) return false;
  for (const auto& p : settings.patterns) {
    if (glob_match(p, *name)) return true;
  }
  return false;
}

}  // namespace

EvictionSettings compile_eviction_settings(const ExclusionSet& set, std::uint32_t dehydrate_days,
                                           bool save_space) {
  EvictionSettings out;
  out.max_size = set.max_size;
  out.dehydrate_days = dehydrate_days;
  out.save_space = save_space;
  for (const auto& text : set.patterns) {
    if (out.patterns.size() >= kMaxExclusionEntries) break;
    for (auto& p : compile_pattern_list(text, kMaxExclusionEntries)) {
      // One entry can hold several patterns, so the limit is tested inside it too.
      if (out.patterns.size() >= kMaxExclusionEntries) break;
      out.patterns.push_back(std::move(p));
    }
  }
  // The limit counts entries read, so empty ones use it up as well.
  for (std::size_t i = 0; i < set.folders.size() && i < kMaxExclusionEntries; ++i) {
    std::string folder = normalize_folder_path(set.folders[i]);
    if (!folder.empty()) out.folders.push_back(std::move(folder));
  }
  return out;
}

std::string normalize_folder_path(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  // The last part ends at text.size(), and start = cut + 1 then ends the loop.
  while (start <= text.size()) {
    std::size_t cut = text.find_first_of("/\\", start);
    if (cut == std::string_view::npos) cut = text.size();
    const std::string_view part = text.substr(start, cut - start);
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    start = cut + 1;
  }
  return out;
}

bool under_excluded_folder(const std::vector<std::string>& folders,
                           const std::filesystem::path& path) {
  if (folders.empty()) return false;
  const std::string normal = normalize_folder_path(utf8_lossy(path.native()));
  for (const auto& f : folders) {
    if (normal.size() < f.size() || normal.compare(0, f.size(), f) != 0) continue;
    // The prefix must end at a component border: "Docs" covers "Docs/a" but not "Docs2".
    if (normal.size() == f.size() || normal[f.size()] == '/') return true;
  }
  return false;
}

Pin resolve_effective_pin(const EvictionSettings& settings, std::optional<Pin> pin,
                          const std::filesystem::path& path, bool is_file, std::int64_t size) {
  if (pin == Pin::AlwaysLocal || pin == Pin::OnlineOnly) return *pin;
  if (settings.save_space) return Pin::OnlineOnly;
  if (is_file) {
    // Testing size > 0 first keeps a negative size from becoming huge in the cast. A file of
    // exactly max_size is not excluded.
    if (settings.max_size && size > 0 && static_cast<std::uint64_t>(size) > *settings.max_size) {
      return Pin::OnlineOnly;
    }
    if (name_excluded(settings, path)) return Pin::OnlineOnly;
  }
  if (under_excluded_folder(settings.folders, path)) return Pin::OnlineOnly;
  return Pin::AlwaysLocal;
}

}  // namespace zimbrel::core::policy
