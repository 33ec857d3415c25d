/*
 * Turns a connection's disk into maps from path to entry, hashing ordinary files by their bytes
 * and giving placeholders the hash from the state database. A read starts with read_db, which
 * rebuilds full paths from parent links; walk then lists folders and entry classifies what stands
 * at each path. Rows are read before the disk, so on a live connection they can lag behind it. The
 * `problems` pointer sets the mode: with a list, oddities are reported and placeholders must match
 * by path; with null, entry stays quiet and may match by inode.
 */
#include "trees.hpp"

#include <blake3.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "names.hpp"

namespace zimbrel::scenario {
namespace {

namespace fs = std::filesystem;

// The engine's mark on a placeholder.
constexpr const char* kStateAttribute = "user.zimbrel.state";

// What may stand at the top of a sync root besides the space folders.
bool known_top(const std::string& name) {
  return name == ".zimbrel" || name == "Saved changes" || name == "Bewaarde wijzigingen" ||
         name == "Team folders" || name == "Teammappen";
}

// The first error sticks: each() then refuses further queries, so a caller may run several and
// look at error() once.
class Db {
 public:
  explicit Db(const fs::path& path) {
    // A failed open can still leave a handle, which carries the message and must be closed by the
    // destructor; closing a null one does nothing.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      error_ = db_ ? sqlite3_errmsg(db_) : "cannot open";
    } else {
      // A lock held by the daemon is waited for up to 30 seconds instead of failing the query at
      // once.
      sqlite3_busy_timeout(db_, 30000);
    }
  }
  ~Db() { sqlite3_close(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  const std::string& error() const { return error_; }

  // Each row's columns as text (a blob in hex); false with the error set on failure.
  template <typename F>
  bool each(const char* sql, F row) {
    if (!error_.empty()) return false;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) {
      error_ = sqlite3_errmsg(db_);
      return false;
    }
    int rc;
    std::vector<std::string> cols;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      cols.clear();
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (sqlite3_column_type(st, i) == SQLITE_BLOB) {
          const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(st, i));
          std::string hex;
          for (int b = 0; b < sqlite3_column_bytes(st, i); ++b)
            hex += fmt::format("{:02x}", bytes[b]);
          cols.push_back(std::move(hex));
        } else {
          // Numbers arrive as decimal text, and NULL as an empty string: read_db takes an empty
          // parent as the end of a chain and an empty file_id as none recorded.
          const auto* text = sqlite3_column_text(st, i);
          cols.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
        }
      }
      row(cols);
    }
    if (rc != SQLITE_DONE) error_ = sqlite3_errmsg(db_);
    sqlite3_finalize(st);
    return error_.empty();
  }

 private:
  sqlite3* db_ = nullptr;
  std::string error_;
};

std::optional<std::string> read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  // n is 0 at the end of the file and negative on a failed read; a partly read file must not be
  // hashed as if whole.
  if (n < 0) return std::nullopt;
  return out;
}

bool marked_placeholder(const fs::path& path) {
  char value[64];
  // The value has no terminator, so its length comes from n. One longer than the buffer fails with
  // ERANGE and counts as no mark.
  const ssize_t n = ::lgetxattr(path.c_str(), kStateAttribute, value, sizeof value);
  return n > 0 && std::string_view(value, static_cast<std::size_t>(n)) == "placeholder";
}

}  // namespace

Tree read_moved_out(const fs::path& at, const std::string& key, const Tree& seen) {
  Tree out;
  const auto add = [&](const fs::path& p, const std::string& k) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
      out[k] = Entry{.folder = true};
    } else if (S_ISREG(st.st_mode)) {
      const auto recorded = seen.find(k);
      if (st.st_blocks == 0 && marked_placeholder(p) && recorded != seen.end()) {
        out[k] = recorded->second;
      } else if (auto bytes = read_file(p)) {
        out[k] = Entry{.hash = content_hash(*bytes)};
      }
    }
  };
  add(at, key);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(at, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(at, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // With key "A/b", the file c/d.txt below `at` is recorded as "A/b/c/d.txt".
    add(it->path(), key + "/" + fs::relative(it->path(), at).string());
  }
  return out;
}

std::string content_hash(std::string_view bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  std::array<std::uint8_t, BLAKE3_OUT_LEN> digest{};
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  std::string hex;
  for (auto b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

bool never_synced(const std::string& path) {
  const std::string name = name_of(path);
  const auto swap = [&] {  // ".*.sw?"
    // ".a.swp" is the shortest match: six characters, with ".sw" starting at 6 - 4 = 2.
    return name.size() > 5 && name.front() == '.' && name.compare(name.size() - 4, 3, ".sw") == 0;
  };
  return name.ends_with(".tmp") || name.ends_with('~') || swap() ||
         (name.size() > 1 && name.front() == '#' && name.back() == '#');
}

DeviceReader::DbView DeviceReader::read_db() const {
  DbView view;
  Db db(db_);
  struct Space {
    std::string dir;
    std::string root_item;
  };
  std::vector<Space> spaces;
  db.each("SELECT local_dir, root_item_id FROM spaces WHERE removing = 0",
          [&](const std::vector<std::string>& c) {
            spaces.push_back({c[0], c[1]});
          });
  struct Row {
    std::string parent;
    std::string name;
    std::string hash;
    int state = 0;
  };
  std::map<std::string, Row> rows;
  db.each("SELECT id, parent_id, name, content_hash, local_state, file_id FROM items",
          [&](const std::vector<std::string>& c) {
            rows[c[0]] = {c[1], c[2], c[3], std::atoi(c[4].c_str())};
            if (!c[5].empty()) view.by_file_id[c[5]] = {c[3], std::atoi(c[4].c_str())};
          });
  // A failure of either query shows here. The view goes back without space folders or paths, so
  // read_all reports the error and walks no space.
  if (!db.error().empty()) {
    view.error = db.error();
    return view;
  }
  std::map<std::string, std::string> root_dirs;
  for (const Space& s : spaces) {
    view.space_dirs.insert(s.dir);
    root_dirs[s.root_item] = s.dir;
  }
  for (const auto& [id, row] : rows) {
    if (root_dirs.count(id)) continue;
    std::string path = row.name;
    std::string up = row.parent;
    // Climbs to a space root, putting names in front: "a.txt" under "Docs" under the root of "Team
    // folders/X" ends as "Team folders/X/Docs/a.txt". The root test comes first so that the
    // space's local folder is used, not the root item's own name. The bound of 256 ends a loop in
    // the parent links; a row whose chain reaches no listed root gets no path.
    for (int depth = 0; depth < 256 && !up.empty(); ++depth) {
      if (const auto dir = root_dirs.find(up); dir != root_dirs.end()) {
        view.items[dir->second + "/" + path] = {row.hash, row.state};
        break;
      }
      const auto parent = rows.find(up);
      if (parent == rows.end()) break;
      path = parent->second.name + "/" + path;
      up = parent->second.parent;
    }
  }
  return view;
}

std::optional<Entry> DeviceReader::entry(const std::string& path, const DbView& db,
                                         std::vector<std::string>* problems) const {
  const fs::path full = root_ / path;
  struct stat st {};
  if (::lstat(full.c_str(), &st) != 0) return std::nullopt;
  Entry e;
  if (S_ISDIR(st.st_mode)) {
    e.folder = true;
    return e;
  }
  // A link is the user's entry: never followed, never synced.
  if (S_ISLNK(st.st_mode)) return std::nullopt;
  if (!S_ISREG(st.st_mode)) {
    if (problems) problems->push_back("not a file or folder: " + path);
    return std::nullopt;
  }
  // An empty file has no blocks either, so the size test sends a marked empty one on to be hashed
  // by its bytes.
  if (marked_placeholder(full) && st.st_blocks == 0 && st.st_size > 0) {
    e.placeholder = true;
    const auto at = db.items.find(path);
    const DbItem* row = at == db.items.end() ? nullptr : &at->second;
    if ((row == nullptr || row->hash.empty()) && problems == nullptr) {
      // A step's look: a rename the engine has not recorded yet leaves the row at the old path,
      // with the inode.
      const auto moved = db.by_file_id.find(std::to_string(st.st_ino));
      if (moved != db.by_file_id.end()) row = &moved->second;
    }
    if (row == nullptr || row->hash.empty()) {
      if (problems) problems->push_back("a placeholder that no row owns: " + path);
      // This is not hex, so it cannot equal a real content hash: comparing trees shows the
      // difference even when no problems are collected.
      e.hash = "placeholder-without-row";
    } else {
      e.hash = row->hash;
    }
    return e;
  }
  const auto bytes = read_file(full);
  if (!bytes) {
    if (problems) problems->push_back("unreadable: " + path);
    return std::nullopt;
  }
  e.hash = content_hash(*bytes);
  return e;
}

// Adds what lies below `path`, not `path` itself; a folder that cannot be opened adds nothing and
// is not reported.
void DeviceReader::walk(const std::string& path, const DbView& db, Tree& out,
                        std::vector<std::string>* problems) const {
  DIR* dir = ::opendir((root_ / path).c_str());
  if (dir == nullptr) return;
  // Names are gathered and the folder closed before the recursion, so a deep tree does not hold
  // one descriptor per level.
  std::vector<std::string> names;
  while (const dirent* d = ::readdir(dir)) {
    const std::string name = d->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    const std::string child = path + "/" + name;
    const auto e = entry(child, db, problems);
    if (!e) continue;
    out[child] = *e;
    if (e->folder) walk(child, db, out, problems);
  }
}

DeviceTree DeviceReader::read_all() const {
  DeviceTree out;
  const DbView db = read_db();
  if (!db.error.empty()) out.problems.push_back("state.db: " + db.error);
  out.space_dirs = db.space_dirs;
  for (const std::string& dir : db.space_dirs) walk(dir, db, out.tree, &out.problems);
  // Anything else at the top, or in the team container, is no space's and no user's.
  std::error_code ec;
  for (const auto& top : fs::directory_iterator(root_, ec)) {
    const std::string name = top.path().filename().string();
    if (db.space_dirs.count(name) || known_top(name)) continue;
    out.problems.push_back("unexpected at the top of the sync root: " + name);
  }
  for (const char* container : {"Team folders", "Teammappen"}) {
    for (const auto& team : fs::directory_iterator(root_ / container, ec)) {
      const std::string rel = std::string(container) + "/" + team.path().filename().string();
      if (!db.space_dirs.count(rel) && !tolerated_.count(rel)) {
        out.problems.push_back("a folder of no space: " + rel);
      }
    }
  }
  for (const char* saved : {"Saved changes", "Bewaarde wijzigingen"}) {
    Tree kept;
    walk(saved, db, kept, nullptr);
    for (const auto& [path, e] : kept) {
      if (!e.folder) out.saved.push_back(e.hash);
    }
  }
  return out;
}

// A database error is not passed on: the view then has no paths, and a placeholder whose inode is
// not found either gets the hash "placeholder-without-row".
Tree DeviceReader::read_at(const std::string& path) const {
  Tree out;
  const DbView db = read_db();
  const auto e = entry(path, db, nullptr);
  if (!e) return out;
  out[path] = *e;
  if (e->folder) walk(path, db, out, nullptr);
  return out;
}

// Relies on entry setting `placeholder` only for sizes above zero. One such file anywhere in
// `view` is enough, and a move within one space is never put back.
bool put_back_across_spaces(const std::string& from, const std::string& to, const Tree& view) {
  return space_root_of(from) != space_root_of(to) &&
         std::any_of(view.begin(), view.end(), [](const auto& e) { return e.second.placeholder; });
}

// Unlike entry, this has no test of the size, so a marked empty file counts as a placeholder.
bool DeviceReader::is_placeholder(const std::string& path) const {
  struct stat st {};
  const fs::path full = root_ / path;
  return ::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_blocks == 0 &&
         marked_placeholder(full);
}

std::string DeviceReader::integrity() const {
  Db db(db_);
  std::string result;
  // An intact database gives the single row "ok"; otherwise the findings are joined with "; ".
  db.each("PRAGMA integrity_check", [&](const std::vector<std::string>& c) {
    if (!result.empty()) result += "; ";
    result += c[0];
  });
  if (!db.error().empty()) return "cannot check: " + db.error();
  return result;
}

}  // namespace zimbrel::scenario
