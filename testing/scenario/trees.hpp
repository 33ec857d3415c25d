// Trees as the checks compare them: a path from the sync root to what is there. A placeholder
// counts by the content hash its connection recorded for it (the server's), a file by its bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zimbrel::scenario {

struct Entry {
  bool folder = false;
  std::string hash;  // BLAKE3 hex of a file's content
  bool placeholder = false;
  bool operator==(const Entry& other) const { return folder == other.folder && hash == other.hash; }
};

using Tree = std::map<std::string, Entry>;

// BLAKE3 of `bytes`, 64 lower-case hex digits.
std::string content_hash(std::string_view bytes);

// What the entry moved out of a root to `at` holds, keyed as it stood at `key`: folders, and
// files by their bytes; a placeholder (the mark, no data) by what `seen` recorded at its key.
Tree read_moved_out(const std::filesystem::path& at, const std::string& key, const Tree& seen);

// What one connection's disk and state database hold.
struct DeviceTree {
  Tree tree;                       // below the space folders the database lists
  std::vector<std::string> saved;  // hashes of the files kept in its saved-changes folder
  std::set<std::string> space_dirs;
  std::vector<std::string> problems;  // what no sound engine leaves on a disk
};

// Reads a connection: its sync root and state database (read only, beside a running daemon).
class DeviceReader {
 public:
  DeviceReader(std::filesystem::path root, std::filesystem::path db)
      : root_(std::move(root)), db_(std::move(db)) {}

  DeviceTree read_all() const;
  // The entry at `path` and everything below it; empty when nothing is there.
  Tree read_at(const std::string& path) const;
  // Whether `path` is a placeholder on disk (the state attribute, no data).
  bool is_placeholder(const std::string& path) const;
  // "ok", or what PRAGMA integrity_check said, or why it could not run.
  std::string integrity() const;
  // A team space folder that is no space of this connection may stand at `rel`: what an earlier
  // connection over this root kept of a space the account has lost since (remove-account
  // --keep-files) is the user's now.
  void tolerate(const std::string& rel) { tolerated_.insert(rel); }
  const std::set<std::string>& tolerated() const { return tolerated_; }
  const std::filesystem::path& root() const { return root_; }

 private:
  struct DbItem {
    std::string hash;
    int state = 0;
  };
  struct DbView {
    std::map<std::string, DbItem> items;       // by path from the sync root
    std::map<std::string, DbItem> by_file_id;  // by the inode recorded
    std::set<std::string> space_dirs;
    std::string error;
  };
  DbView read_db() const;
  void walk(const std::string& path, const DbView& db, Tree& out,
            std::vector<std::string>* problems) const;
  std::optional<Entry> entry(const std::string& path, const DbView& db,
                             std::vector<std::string>* problems) const;

  std::filesystem::path root_;
  std::filesystem::path db_;
  std::set<std::string> tolerated_;
};

// Whether the engine puts back a move of `view` (an entry and all it holds) from `from` to `to`:
// content only the server holds (a freed file of some bytes) cannot cross spaces. An empty file
// holds none, marked as a placeholder or not: it moves.
bool put_back_across_spaces(const std::string& from, const std::string& to, const Tree& view);

// Names the engine never syncs (its built-in junk patterns) that a scenario writes.
bool never_synced(const std::string& path);

}  // namespace zimbrel::scenario
