// Connections with spaces, items and files on disk, for the removal tests.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "account_fixture.hpp"
#include "api/file_secret_store.hpp"
#include "api/secret_store.hpp"
#include "store/state_db.hpp"

namespace zimbrel::testing {

inline constexpr std::int64_t kSynced =
    1'600'000'000'123'000;  // mtime of synced files, microseconds

inline void write_file(const std::filesystem::path& path, std::string_view content,
                       std::optional<std::int64_t> mtime = kSynced, mode_t mode = 0644) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
  if (mtime) {
    const timespec times[2] = {{*mtime / 1'000'000, (*mtime % 1'000'000) * 1000},
                               {*mtime / 1'000'000, (*mtime % 1'000'000) * 1000}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  ::chmod(path.c_str(), mode);
}

// A placeholder as the engine leaves it: the server's size, no bytes.
inline void write_placeholder(const std::filesystem::path& path, std::int64_t size) {
  write_file(path, "");
  std::filesystem::resize_file(path, static_cast<std::uintmax_t>(size));
  const timespec times[2] = {{kSynced / 1'000'000, (kSynced % 1'000'000) * 1000},
                             {kSynced / 1'000'000, (kSynced % 1'000'000) * 1000}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

inline mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
  return st.st_mode & 07777;
}

inline bool present(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

class AccountRemovalTest : public AccountTest {
 protected:
  // A connection with a personal space "My files" (root item 1) and a team space "Team
  // folders/Design" (root item 100), the rows of `items_sql` (file rows use kSynced), and
  // ".zimbrel" holding a file.
  core::ConnectionId add_with_spaces(std::uint8_t fill, const std::string& items_sql) {
    device_ = server_.add_device(user_.id, "device " + std::to_string(fill));
    const core::ConnectionId id = add_connection({.fill = fill});
    auto db = core::store::open_state_db(connection_folder(id) / "state.db", false);
    EXPECT_TRUE(db) << db.error().text();
    if (!db) return id;
    core::store::Tx tx = (*db)->lock();
    // Ids ascend, as the item counter wants: the personal root, the rows, the team root.
    auto done = tx.execute_batch(
        "INSERT INTO spaces (id, kind, name, permission, root_node_id, root_item_id, local_dir) "
        "VALUES (x'01000000000000000000000000000000', 0, 'Personal', 1, "
        "x'a1000000000000000000000000000000', 1, 'My files'),"
        "(x'02000000000000000000000000000000', 1, 'Design', 1, "
        "x'a2000000000000000000000000000000', 100, 'Team folders/Design');"
        "INSERT INTO items (id, space_id, node_id, parent_id, name, kind, local_state) VALUES "
        "(1, x'01000000000000000000000000000000', x'a1000000000000000000000000000000', NULL, "
        "'My files', 0, 1);" +
        items_sql +
        "INSERT INTO items (id, space_id, node_id, parent_id, name, kind, local_state) VALUES "
        "(100, x'02000000000000000000000000000000', x'a2000000000000000000000000000000', NULL, "
        "'Team folders/Design', 0, 1);");
    EXPECT_TRUE(done) << done.error().text();
    write_file(sync_root(id) / ".zimbrel" / "tmp" / "17", "partial");
    return id;
  }

  std::optional<std::string> stored_token(const core::ConnectionId& id) {
    core::api::FileSecretStore secrets(home_ / "secrets");
    auto token = secrets.lookup(core::api::device_token_key(id));
    return token ? *token : std::nullopt;
  }

  std::vector<std::string> preserved() {
    std::vector<std::string> out;
    for (const auto& p : sink_->problems()) {
      if (p.kind == core::events::ProblemKind::Preserved) out.push_back(p.message);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

}  // namespace zimbrel::testing
