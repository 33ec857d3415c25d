/*
 * Gives adapter tests a PlainFolderAdapter on a fresh sync root and builders for the store items
 * it takes. Item paths are relative to the root, and at() turns the same text into a disk path, so
 * a test can act through an item and then check the disk.
 */
#pragma once

#include <sys/xattr.h>

#include <optional>
#include <string>

#include "disk_fixture.hpp"
#include "local/placeholder.hpp"
#include "local/plain_folder_adapter.hpp"

namespace zimbrel::core::local::testing {

using namespace zimbrel::core::testing;  // NOLINT(google-build-using-namespace)

// An adapter on a fresh sync root, and items to hand it.
class AdapterTest : public DiskTest {
 protected:
  std::filesystem::path at(const std::string& rel) const { return root() / rel; }

  // Items inside a space; `parent` none for a space's root folder.
  static store::Item folder(const std::string& path, bool read_only = false,
                            std::optional<std::int64_t> parent = 1) {
    return store::Item{
        .parent_id = parent, .kind = store::ItemKind::Folder, .read_only = read_only, .path = path};
  }
  static store::Item file(const std::string& path, std::uint64_t size = 3, bool read_only = false,
                          store::LocalState state = store::LocalState::Placeholder) {
    return store::Item{.parent_id = 1,
                       .kind = store::ItemKind::File,
                       .size = size,
                       .modified_at = 1'600'000'000'000'000,
                       .local_state = state,
                       .read_only = read_only,
                       .path = path};
  }

  // Reads the link itself, not its target. Any failure gives nullopt, so a missing file looks like
  // one without the attribute.
  static std::optional<std::string> state_of(const std::filesystem::path& path) {
    char buf[64];
    const ssize_t n = ::lgetxattr(path.c_str(), kStateAttribute, buf, sizeof buf);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

  // The mask 022 leaves 0755 of 0777 and 0644 of 0666, the writable modes the tests expect.
  PlainFolderAdapter adapter_{root(), 022};
};

}  // namespace zimbrel::core::local::testing
