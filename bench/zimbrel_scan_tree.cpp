// zimbrel-scan-tree prepare DIR      makes DIR/root (100,000 files in 1,000 folders of a space)
//                                    and DIR/state.db with every entry already known as synced
// zimbrel-scan-tree scan DIR         one full local scan of DIR/root against DIR/state.db
// zimbrel-scan-tree compare DIR [N]  N rounds (5) of the scan beside `find DIR/root -printf
//                                    '%s %T@\n'` (to /dev/null), caches warm; prints the medians
// Nothing changes between scans, so each one compares every entry and writes only its stamp.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/engine_shared.hpp"
#include "engine/scan/full_scan.hpp"
#include "local/plain_folder_adapter.hpp"
#include "store/items.hpp"
#include "store/run_statement.hpp"
#include "store/state_db.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zimbrel::core;
using Clock = std::chrono::steady_clock;

// With 1,000 folders of 100 files, the items table ends up with 101,001 rows: the space's own row,
// 1,000 folder rows and 100,000 file rows.
constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;
// An SQL blob literal with its quotes, so it is pasted into the statement text and not bound as a
// parameter.
constexpr std::string_view kSpace = "x'01000000000000000000000000000000'";

// Returns the exit status 1, so a caller can report and leave in one statement.
int fail(std::string_view what) {
  fmt::print(stderr, "zimbrel-scan-tree: {}\n", what);
  return 1;
}

// Prints the reason itself and returns null, so callers only need to stop with status 1.
std::shared_ptr<store::StateDb> open_db(const fs::path& dir) {
  auto db = store::open_state_db(dir / "state.db", false);
  if (!db) {
    fmt::print(stderr, "zimbrel-scan-tree: {}\n", db.error().text());
    return nullptr;
  }
  return *db;
}

int prepare(const fs::path& dir) {
  const fs::path space = dir / "root" / "Space";
  // Runs before open_db because it also creates DIR, the folder state.db lives in.
  fs::create_directories(space);
  auto db = open_db(dir);
  if (!db) return 1;
  store::Tx tx = db->lock();
  // One transaction spans all the inserts. The first statement that fails ends the loops, and its
  // error comes out in `done`.
  auto done = tx.immediate_transaction([&]() -> zimbrel::common::Result<void> {
    auto stat_of = [](const fs::path& p) {
      struct stat st {};
      ::lstat(p.c_str(), &st);
      return st;
    };
    const struct stat root_st = stat_of(space);
    // The space's id doubles as the node id of its root. Item 1 is that root: spaces.root_item_id
    // points to it, and every folder below names it as parent.
    auto batch = tx.execute_batch(fmt::format(
        "INSERT INTO spaces (id, kind, permission, name, root_node_id, root_item_id, local_dir, "
        "synced_once) VALUES ({0}, 0, 1, 'Space', {0}, 1, 'Space', 1);"
        "INSERT INTO items (id, space_id, node_id, parent_id, name, kind, local_state, file_id) "
        "VALUES (1, {0}, {0}, NULL, 'Space', 0, 1, {1});",
        kSpace, static_cast<std::int64_t>(root_st.st_ino)));
    if (!batch) return batch;
    // Id 1 is taken by the root, so ids are incremented before use: folder 0 gets 2, its files 3
    // to 102, and folder 1 gets 103.
    std::int64_t id = 1;
    // Folders and files share this statement. ?5 and ?6 are the synced size and time, ?8 and ?9
    // the local ones, and ?7 is the inode number. randomblob gives each row a node id of its own.
    const std::string insert =
        "INSERT INTO items (id, space_id, node_id, parent_id, name, kind, size, mtime, "
        "local_state, file_id, local_size, local_mtime) VALUES (?1, " +
        std::string(kSpace) + ", randomblob(16), ?2, ?3, ?4, ?5, ?6, 1, ?7, ?8, ?9)";
    for (int f = 0; f < kFolders; ++f) {
      const std::string folder_name = fmt::format("folder {:04}", f);
      const fs::path folder = space / folder_name;
      fs::create_directory(folder);
      const std::int64_t folder_id = ++id;
      const struct stat fst = stat_of(folder);
      // A folder is kind 0, with zero for the synced size and time and NULL for the local pair.
      auto row = store::execute_statement(
          tx.connection(), insert, folder_id, std::int64_t{1}, folder_name, 0, 0, 0,
          static_cast<std::int64_t>(fst.st_ino), std::nullopt, std::nullopt);
      if (!row) return row;
      for (int i = 0; i < kFilesPerFolder; ++i) {
        const std::string name = fmt::format("document {:03}.txt", i);
        // The temporary stream is closed at the end of this statement, so the lstat that follows
        // sees the final size, 27 bytes for "document 007.txt", and the final time.
        std::ofstream(folder / name) << "content of " << name;
        const struct stat st = stat_of(folder / name);
        // Microseconds, with the rest cut off: 5 s and 1,234,567 ns become 5,001,234.
        const std::int64_t mtime =
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000 + st.st_mtim.tv_nsec / 1000;
        const auto size = static_cast<std::int64_t>(st.st_size);
        // Size and time are each bound twice, as the synced and as the local value, so the row
        // starts with no difference between the two sides.
        auto file =
            store::execute_statement(tx.connection(), insert, ++id, folder_id, name, 1, size, mtime,
                                     static_cast<std::int64_t>(st.st_ino), size, mtime);
        if (!file) return file;
      }
    }
    return {};
  });
  if (!done) return fail(done.error().text());
  fmt::print("prepared {} folders of {} files below {}\n", kFolders, kFilesPerFolder,
             space.native());
  return 0;
}

// Sync root and adapter must name the same folder that prepare filled. Null means open_db has
// already printed why.
std::shared_ptr<engine::EngineShared> engine_of(const fs::path& dir) {
  auto db = open_db(dir);
  if (!db) return nullptr;
  return engine::make_engine_shared({
      .sync_root = dir / "root",
      .db = std::move(db),
      .adapter = std::make_shared<local::PlainFolderAdapter>(dir / "root", 022),
      .events = std::make_shared<events::EventSinkHolder>(),
  });
}

// Seconds of one full scan; negative on failure.
double scan_once(engine::EngineShared& engine) {
  // Only the scan job is timed; opening the database and building the engine happen before.
  const auto start = Clock::now();
  auto counts = engine::full_scan_job(engine);
  const std::chrono::duration<double> took = Clock::now() - start;
  if (!counts) {
    fmt::print(stderr, "zimbrel-scan-tree: {}\n", counts.error().text());
    return -1;
  }
  // A scan that finds differences prints a warning, but its time is still returned and counted.
  const engine::ScanCounts none{};
  if (!(*counts == none)) {
    fmt::print(stderr, "zimbrel-scan-tree: the tree changed: {} created, {} changed\n",
               counts->created, counts->changed);
  }
  return took.count();
}

// Seconds of one `find ROOT -printf '%s %T@\n'` with its output sent to /dev/null.
double find_once(const fs::path& root) {
  // The time covers fork, exec and exit as well as the walk itself.
  const auto start = Clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    // Only standard output is redirected, so find's error messages stay visible. If exec fails,
    // the child leaves with 127, which the parent turns into -1.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::execlp("find", "find", root.c_str(), "-printf", "%s %T@\n", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  const std::chrono::duration<double> took = Clock::now() - start;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took.count() : -1;
}

// Sorts its own copy, so the caller's order stays. An even count averages the middle two: 1, 2, 4,
// 10 gives 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int compare(const fs::path& dir, int rounds) {
  // One engine serves the warm-up and all rounds.
  auto engine = engine_of(dir);
  if (!engine) return 1;
  // Warm the caches of both.
  if (scan_once(*engine) < 0 || find_once(dir / "root") < 0) return fail("warm-up failed");
  std::vector<double> scans, finds, ratios;
  for (int r = 0; r < rounds; ++r) {
    // Both are measured back to back, so the ratio of a round compares runs made under similar
    // conditions.
    const double s = scan_once(*engine);
    const double f = find_once(dir / "root");
    if (s < 0 || f < 0) return fail("a round failed");
    scans.push_back(s);
    finds.push_back(f);
    ratios.push_back(s / f);
    fmt::print("round {}: scan {:.3f} s, find {:.3f} s, ratio {:.2f}\n", r + 1, s, f, s / f);
  }
  // The two ratios can differ. Scans of 1, 2, 9 and finds of 1, 4, 3 give 2 / 3 = 0.67 from the
  // medians, but the pairwise ratios 1, 0.5, 3 have the median 1.
  fmt::print(
      "median over {} rounds: scan {:.3f} s, find {:.3f} s, ratio {:.2f} (pairwise {:.2f})\n",
      rounds, median(scans), median(finds), median(scans) / median(finds), median(ratios));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    return fail("usage: zimbrel-scan-tree prepare|scan|compare DIR [ROUNDS]");
  }
  const std::string_view mode = argv[1];
  // Absolute: the engine takes its sync root as an absolute path.
  const fs::path dir = fs::absolute(argv[2]);
  if (mode == "prepare") return prepare(dir);
  if (mode == "scan") {
    auto engine = engine_of(dir);
    if (!engine) return 1;
    const double s = scan_once(*engine);
    // scan_once has already printed the error.
    if (s < 0) return 1;
    fmt::print("scan {:.3f} s\n", s);
    return 0;
  }
  if (mode == "compare") return compare(dir, argc > 3 ? std::atoi(argv[3]) : 5);
  return fail("unknown mode");
}
