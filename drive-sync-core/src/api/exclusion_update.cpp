/*
 * Replaces a connection's stored exclusions with a new set through the database connection it is
 * given. The set is checked first, then the old rows are read, the trimmed ones written and the
 * result read back. Comparing the two reads decides whether the folder selection generation goes
 * up by one. The size limit is written last, and neither it nor the patterns affect the
 * generation.
 */
#include "api/exclusion_update.hpp"

#include <limits>
#include <string>
#include <vector>

#include "policy/load_exclusions.hpp"
#include "store/dehydrate_queue.hpp"
#include "store/exclusion_rows.hpp"
#include "store/settings.hpp"
#include "values/generic_ops.hpp"
#include "values/unicode_text.hpp"

namespace zimbrel::core::api {
namespace {

constexpr std::size_t kMaxEntries = policy::kMaxExclusionEntries;
constexpr std::size_t kMaxEntryBytes = 1024;
constexpr std::string_view kMaxSizeKey = "exclusions.max_size";

Result<void> check_entries(const policy::ExclusionSet& set) {
  if (set.patterns.size() + set.folders.size() > kMaxEntries) {
    return fail(
        CoreError::invalid_input("at most " + std::to_string(kMaxEntries) + " exclusion entries"));
  }
  for (const auto* list : {&set.patterns, &set.folders}) {
    for (const std::string& entry : *list) {
      // The length is counted in bytes before trimming: 1020 bytes of text with 10 spaces around
      // them make 1030 and are refused.
      if (entry.size() > kMaxEntryBytes || trim_white_space(entry).empty()) {
        return fail(CoreError::invalid_input("exclusion entries must be 1..=1024 bytes"));
      }
    }
  }
  return {};
}

std::string_view trim_slashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

Result<void> raise_folder_generation(store::Connection& conn) {
  auto generation = store::folder_generation(conn);
  if (!generation) return std::unexpected(generation.error());
  // Checked before adding, as going past the largest value would be signed overflow.
  if (*generation == std::numeric_limits<std::int64_t>::max()) {
    return fail(CoreError::invalid_input("folder selection generation exhausted"));
  }
  return store::set_setting(conn, store::kFolderGenerationKey, int_to_text(*generation + 1));
}

}  // namespace

Result<void> store_exclusion_set(store::Connection& conn, const policy::ExclusionSet& set) {
  if (auto checked = check_entries(set); !checked) return checked;
  // Has to be read before the rows are replaced, or there would be nothing to compare with.
  auto before = policy::load_exclusions(conn);
  if (!before) return std::unexpected(before.error());

  std::vector<std::string> patterns;
  patterns.reserve(set.patterns.size());
  for (const std::string& pattern : set.patterns) {
    patterns.emplace_back(trim_white_space(pattern));
  }
  std::vector<std::string> folders;
  folders.reserve(set.folders.size());
  for (const std::string& folder : set.folders) {
    // White space goes first, so that the slashes are at the ends: " /a/b/ " becomes "/a/b/" and
    // then "a/b".
    folders.emplace_back(trim_slashes(trim_white_space(folder)));
  }
  if (auto replaced = store::replace_exclusion_rows(conn, patterns, folders); !replaced) {
    return replaced;
  }

  auto after = policy::load_exclusions(conn);
  if (!after) return std::unexpected(after.error());
  // Both sides come from load_exclusions, so spelling that trimming removes does not count as a
  // change. Order does: "a", "b" stored as "b", "a" raises the generation.
  if (after->folders != before->folders) {
    if (auto raised = raise_folder_generation(conn); !raised) return raised;
  }
  if (set.max_size) return store::set_setting(conn, kMaxSizeKey, std::to_string(*set.max_size));
  return store::delete_setting(conn, kMaxSizeKey);
}

}  // namespace zimbrel::core::api
