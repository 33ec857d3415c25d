// The seeds CI runs: a few short scenarios with the groups of steps whose faults are mended.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>

#include "cli.hpp"
#include "failed_write.hpp"
#include "model.hpp"
#include "names.hpp"
#include "offline_work.hpp"
#include "run.hpp"
#include "temp_dir.hpp"
#include "trees.hpp"
#include "user_write.hpp"

namespace zimbrel::scenario {
namespace {

// Bounded in steps, not in time.
constexpr int kCiSteps = 30;

class ScenarioSeed : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(ScenarioSeed, EveryCheckHoldsAtEveryQuietPoint) {
  const std::uint64_t seed = GetParam();
  const OpSet ops = ci_op_set();
  const Layout layout = layout_for_seed(seed);
  zimbrel::testing::TempDir dir;
  const RunResult result = run_steps({.client_exe = ZIMBREL_CLIENT_EXE,
                                      .server_exe = ZIMBREL_TEST_SERVER_EXE,
                                      .dir = dir.path(),
                                      .layout = layout,
                                      .ops = ops},
                                     generate_steps(seed, kCiSteps, ops, layout));
  EXPECT_TRUE(result.passed) << failure_report(seed, ops, layout, result, dir.path());
}

// One seed of each layout: two homes, three homes, two connections in one daemon.
INSTANTIATE_TEST_SUITE_P(Ci, ScenarioSeed, ::testing::Values(4, 1, 2),
                         [](const auto& info) { return "Seed" + std::to_string(info.param); });

TEST(ScenarioSteps, OneSeedGivesOneListOfSteps) {
  const OpSet all = [] {
    OpSet set;
    std::string error;
    parse_op_set("all", set, error);
    return set;
  }();
  for (std::uint64_t seed : {1, 2, 3}) {
    const Layout layout = layout_for_seed(seed);
    const auto first = generate_steps(seed, 200, all, layout);
    const auto again = generate_steps(seed, 200, all, layout);
    ASSERT_EQ(first.size(), again.size());
    for (std::size_t i = 0; i < first.size(); ++i) {
      EXPECT_EQ(step_text(first[i]), step_text(again[i]));
    }
    EXPECT_EQ(first.back().op, Op::Quiet);
  }
}

TEST(ScenarioSteps, TheCiSetHoldsEveryGroup) {
  const OpSet ci = ci_op_set();
  for (const char* group :
       {"files",        "save-space",     "exclusions",   "pause",           "restarts",
        "kill",         "faults",         "spaces",       "freed-edits",     "kill-free",
        "down-moves",   "gone-fresh",     "bare-errors",  "holds",           "junk",
        "delete-races", "unicode-twins",  "freed-moves",  "touch-races",     "hydrate-races",
        "rename-races", "rewrites",       "git",          "growing",         "unreadable",
        "relink",       "server-deletes", "killed-frees", "offline-renames", "sparse"}) {
    EXPECT_TRUE(ci.has(group)) << group;
  }
  // The steps of the mended groups do come up in the CI set.
  bool freed_edit = false;
  bool hold = false;
  bool bare = false;
  bool grow = false;
  bool lock = false;
  bool sparse = false;
  bool rewritten = false;  // a file deleted and written again by one connection, no quiet between
  bool packed = false;     // a pack made
  std::set<Op> shapes;
  bool feed_down = false;
  for (std::uint64_t seed = 1; seed <= 50; ++seed) {
    const Layout layout = layout_for_seed(seed);
    std::set<std::pair<int, std::string>> deleted;
    for (const Step& step : generate_steps(seed, 100, ci, layout)) {
      freed_edit = freed_edit || step.op == Op::TouchFreed || step.op == Op::ChmodWriteFreed;
      hold = hold || step.arg == "hold-commit";
      bare = bare || step.arg == "bare-503" || step.arg == "bare-429";
      grow = grow || step.op == Op::Grow;
      lock = lock || step.op == Op::Lock;
      sparse = sparse || (step.op == Op::Create && step.arg == kSparse);
      packed = packed || step.path.ends_with(".pack");
      if (step.op == Op::Quiet) deleted.clear();
      if (step.op == Op::Delete) deleted.emplace(step.who, step.path);
      rewritten = rewritten || (step.op == Op::Create && deleted.contains({step.who, step.path}));
      feed_down = feed_down || step.arg == "changes-503";
      shapes.insert(step.op);
    }
  }
  EXPECT_TRUE(freed_edit);
  EXPECT_TRUE(hold);
  EXPECT_TRUE(bare);
  EXPECT_TRUE(grow);
  EXPECT_TRUE(lock);
  EXPECT_TRUE(sparse);
  EXPECT_TRUE(rewritten);
  EXPECT_TRUE(packed);
  EXPECT_TRUE(feed_down);
  for (const Op op : {Op::Relink, Op::RevokeDevice, Op::KilledFree, Op::ServerDelete}) {
    EXPECT_TRUE(shapes.count(op)) << op_name(op);
  }
}

// An account is added again only while the server answers: under a fault the add itself may
// rightly fail, which is no fault of the engine's (seed 81083: a device revoked and added again
// while every request drew a 503).
TEST(ScenarioSteps, AnAccountIsAddedAgainOnlyWithoutAServerFault) {
  const OpSet ci = ci_op_set();
  std::vector<std::uint64_t> seeds{81083};
  for (std::uint64_t seed = 1; seed <= 100; ++seed) seeds.push_back(seed);
  int relinks = 0;
  for (const std::uint64_t seed : seeds) {
    bool fault = false;
    for (const Step& step : generate_steps(seed, 100, ci, layout_for_seed(seed))) {
      if (step.op == Op::FaultOn) fault = true;
      if (step.op == Op::FaultOff || step.op == Op::Quiet) fault = false;
      if (step.op != Op::Relink && step.op != Op::RevokeDevice) continue;
      ++relinks;
      EXPECT_FALSE(fault) << "seed " << seed << ": " << step_text(step);
    }
  }
  EXPECT_GT(relinks, 0);
}

// The harness leaves out of its checks the files the engine's junk patterns keep back: each junk
// name, in any folder, and no name of the pools.
TEST(ScenarioSteps, OnlyJunkNamesAreNeverSynced) {
  for (const std::string_view name : kJunkNames) {
    EXPECT_TRUE(never_synced("Mijn bestanden/docs/" + std::string(name))) << name;
  }
  for (const auto& pool : {file_names(), folder_names()}) {
    for (const std::string_view name : pool) {
      EXPECT_FALSE(never_synced("Mijn bestanden/" + std::string(name))) << name;
    }
  }
  EXPECT_FALSE(never_synced("Mijn bestanden/.swp"));
  EXPECT_FALSE(never_synced("Mijn bestanden/#"));
}

// A command run while the daemon is down runs the engine itself, which may send what was changed
// offline before it: a delete of its folder on the server then takes it or leaves it (scenario
// seed 94192). What changes after the command is again only on the disk.
TEST(ScenarioSteps, OfflineWorkACommandsEngineMayHaveSentIsNoLongerOnlyOnTheDisk) {
  const std::string folder = "Mijn bestanden/2024";
  const std::string edited = folder + "/big.bin";
  const std::string later = folder + "/later.txt";
  const std::string beside = "Mijn bestanden/notes.md";
  const struct {
    const char* name;
    bool command;
    bool edit_after;
    std::set<std::string> only_here;
    std::set<std::string> maybe_sent;
  } cases[] = {
      {"no command: the edit is only on the disk", false, false, {edited}, {}},
      {"a command since: the edit may have gone", true, false, {}, {edited}},
      {"edited again after the command", true, true, {edited}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OfflineWork work;
    work.changed(edited);
    work.changed(beside);
    if (c.command) work.engine_ran();
    if (c.edit_after) work.changed(edited);
    EXPECT_EQ(work.only_here(folder), c.only_here);
    EXPECT_EQ(work.maybe_sent(folder), c.maybe_sent);
  }
  OfflineWork work;
  work.changed(edited);
  work.engine_ran();
  work.changed(later);
  work.forget(edited);
  EXPECT_EQ(work.only_here(folder), std::set<std::string>{later});
  EXPECT_TRUE(work.maybe_sent(folder).empty());
  work.clear();
  EXPECT_TRUE(work.only_here(folder).empty());
}

// A write that failed because the file was gone wrote nothing: the model must not expect it.
TEST(ScenarioSteps, AFailedWriteRecordsOnlyWhatItLeft) {
  zimbrel::testing::TempDir dir;
  const std::filesystem::path file = dir.path() / "half";
  std::ofstream(file, std::ios::binary) << "half of it";
  std::filesystem::create_directory(dir.path() / "folder");
  EXPECT_EQ(left_by_failed_write(file), std::optional<std::string>("half of it"));
  EXPECT_EQ(left_by_failed_write(dir.path() / "gone"), std::nullopt);
  EXPECT_EQ(left_by_failed_write(dir.path() / "folder"), std::nullopt);
}

// A step's look at a freed file the user renamed before the engine recorded it: its row still
// stands at the old path, with the inode, and gives the content the file stands for (scenario
// seed 89024: a folder deleted just after its parent's rename took a freed file the model could
// not name, and it counted as lost).
TEST(ScenarioSteps, AFreedFileRenamedBeforeTheEngineSawItIsReadByItsInode) {
  zimbrel::testing::TempDir dir;
  const std::filesystem::path root = dir.path() / "root";
  std::filesystem::create_directories(root / "Mijn bestanden" / "new");
  const std::filesystem::path file = root / "Mijn bestanden" / "new" / "a.pack";
  std::ofstream(file, std::ios::binary);
  ::truncate(file.c_str(), 4096);
  ASSERT_EQ(::lsetxattr(file.c_str(), "user.zimbrel.state", "placeholder", 11, 0), 0);
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path() / "state.db").c_str(), &db), SQLITE_OK);
  const std::string sql = fmt::format(
      "CREATE TABLE spaces (local_dir TEXT, root_item_id INTEGER, removing INTEGER);"
      "CREATE TABLE items (id INTEGER, parent_id INTEGER, name TEXT, content_hash TEXT, "
      "local_state INTEGER, file_id INTEGER);"
      "INSERT INTO spaces VALUES ('Mijn bestanden', 1, 0);"
      "INSERT INTO items VALUES (1, NULL, 'Mijn bestanden', NULL, 1, NULL), "
      "(2, 1, 'old', NULL, 1, NULL), (3, 2, 'a.pack', 'packhash', 0, {});",
      st.st_ino);
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  const DeviceReader reader(root, dir.path() / "state.db");
  const Tree seen = reader.read_at("Mijn bestanden/new");
  ASSERT_EQ(seen.count("Mijn bestanden/new/a.pack"), 1u);
  EXPECT_EQ(seen.at("Mijn bestanden/new/a.pack").hash, "packhash");
  // At a quiet point the engine must have caught up: a placeholder no row owns at its path is
  // still told.
  const DeviceTree all = reader.read_all();
  EXPECT_EQ(all.problems,
            std::vector<std::string>{"a placeholder that no row owns: Mijn bestanden/new/a.pack"});
}

// What a delete moved out of the root held, keyed where it stood: a file by its bytes, a freed
// file (the mark, no data) by what the connection recorded for it, a folder as a folder.
TEST(ScenarioSteps, WhatADeleteMovedOutIsReadWhereItStood) {
  zimbrel::testing::TempDir dir;
  const std::filesystem::path away = dir.path() / "deleted-3";
  std::filesystem::create_directories(away / "sub");
  std::ofstream(away / "a.txt", std::ios::binary) << "new bytes";
  std::ofstream(away / "sub" / "freed.bin", std::ios::binary);
  ::truncate((away / "sub" / "freed.bin").c_str(), 4096);
  ASSERT_EQ(
      ::lsetxattr((away / "sub" / "freed.bin").c_str(), "user.zimbrel.state", "placeholder", 11, 0),
      0);
  const std::string key = "Mijn bestanden/d";
  const Tree seen{{key + "/a.txt", Entry{.hash = std::string(64, 'o')}},
                  {key + "/sub/freed.bin", Entry{.hash = std::string(64, 's')}}};
  const Tree expected{{key, Entry{.folder = true}},
                      {key + "/a.txt", Entry{.hash = content_hash("new bytes")}},
                      {key + "/sub", Entry{.folder = true}},
                      {key + "/sub/freed.bin", Entry{.hash = std::string(64, 's')}}};
  EXPECT_EQ(read_moved_out(away, key, seen), expected);
  EXPECT_EQ(read_moved_out(away / "a.txt", "Mijn bestanden/a.txt", {}),
            (Tree{{"Mijn bestanden/a.txt", Entry{.hash = content_hash("new bytes")}}}));
}

// A program that writes at an offset of its own writes into whatever file stands at the name
// then (a download may have put another there): the record is that file with the write in it. An
// append or a patch places itself in the file it opened. A file its owner may not write (a freed
// one) refuses the write, also to a harness run as root.
TEST(ScenarioSteps, AUserWriteRecordsTheFileItWentInto) {
  const auto fixed = [](off_t offset) {
    return Placement([offset](std::string_view) { return offset; });
  };
  const Placement end = [](std::string_view held) { return static_cast<off_t>(held.size()); };
  const struct {
    const char* name;
    std::string held;
    bool put_over;  // another file renamed over the one first written there
    mode_t mode;
    Placement at;
    std::string bytes;
    std::optional<std::string> after;
  } cases[] = {
      {"at its end", "abc", false, 0644, fixed(3), "de", "abcde"},
      {"another file put at the name", "xyzxyz", true, 0644, fixed(3), "de", "xyzdez"},
      {"appended to another file put at the name", "xyzxyz", true, 0644, end, "de", "xyzxyzde"},
      {"appended to a shorter file put at the name", "x", true, 0644, end, "de", "xde"},
      {"beyond its end", "ab", false, 0644, fixed(4), "c", std::string("ab\0\0c", 5)},
      {"a freed file", std::string(8, '\0'), false, 0000, end, "de", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zimbrel::testing::TempDir dir;
    const std::filesystem::path file = dir.path() / "log.txt";
    const std::filesystem::path other = dir.path() / "download";
    std::ofstream(file, std::ios::binary) << (c.put_over ? "abc" : c.held);
    if (c.put_over) {
      std::ofstream(other, std::ios::binary) << c.held;
      std::filesystem::rename(other, file);
    }
    ::chmod(file.c_str(), c.mode);
    errno = 0;
    const auto written = user_write(file, c.bytes, c.at);
    ::chmod(file.c_str(), 0644);
    std::ifstream in(file, std::ios::binary);
    const std::string now{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!c.after) {
      EXPECT_EQ(written.has_value(), false);
      EXPECT_EQ(errno, EACCES);
      EXPECT_EQ(now, c.held);
      continue;
    }
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->before, c.held);
    EXPECT_EQ(written->after, *c.after);
    EXPECT_EQ(now, *c.after);
  }
  EXPECT_EQ(user_write("/nonexistent/log.txt", "de", 0).has_value(), false);
}

// A cut goes into the file it read, as a write does; a file already short enough stays as it is.
TEST(ScenarioSteps, AUserTruncateCutsTheFileItRead) {
  const struct {
    const char* name;
    std::string held;
    mode_t mode;
    std::size_t size;
    std::optional<std::string> after;
  } cases[] = {
      {"longer", "abcdef", 0644, 2, "ab"},
      {"already short enough", "ab", 0644, 5, "ab"},
      {"a freed file", std::string(8, '\0'), 0000, 2, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zimbrel::testing::TempDir dir;
    const std::filesystem::path file = dir.path() / "log.txt";
    std::ofstream(file, std::ios::binary) << c.held;
    ::chmod(file.c_str(), c.mode);
    errno = 0;
    const auto cut = user_truncate(file, c.size);
    ::chmod(file.c_str(), 0644);
    std::ifstream in(file, std::ios::binary);
    const std::string now{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!c.after) {
      EXPECT_EQ(cut.has_value(), false);
      EXPECT_EQ(errno, EACCES);
      EXPECT_EQ(now, c.held);
      continue;
    }
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(cut->before, c.held);
    EXPECT_EQ(cut->after, *c.after);
    EXPECT_EQ(now, *c.after);
  }
}

// A file two devices wrote at once, renamed by a third before they met: the copy that keeps the
// losing write is named after the name the file has when the engine makes it.
TEST(ScenarioModel, AConflictCopyOfARacedFileMayTakeItsNewName) {
  const std::string base(64, 'a'), theirs(64, 'b');
  Model model;
  model.rebase({{"Mijn bestanden/b c.txt", Entry{.hash = base}}});
  model.wrote("Mijn bestanden/b c.txt", base, theirs, 1);
  model.uncertain("Mijn bestanden/b c.txt");
  model.renamed("Mijn bestanden/b c.txt", "Mijn bestanden/mañana.txt", {}, 0);
  const Tree now{
      {"Mijn bestanden/mañana.txt", Entry{.hash = base}},
      {"Mijn bestanden/mañana (conflict from device-0, 2026-12-13 23.08).txt",
       Entry{.hash = theirs}},
  };
  EXPECT_EQ(model.check(now, {base, theirs}, false), std::vector<std::string>{});

  // Nothing raced there: the same copy is one no engine should make.
  Model calm;
  calm.rebase({{"Mijn bestanden/b c.txt", Entry{.hash = base}}});
  calm.wrote("Mijn bestanden/b c.txt", base, theirs, 1);
  calm.renamed("Mijn bestanden/b c.txt", "Mijn bestanden/mañana.txt", {}, 0);
  const Tree kept{{"Mijn bestanden/mañana.txt", Entry{.hash = theirs}},
                  {"Mijn bestanden/mañana (conflict from device-0, 2026-12-13 23.08).txt",
                   Entry{.hash = base}}};
  EXPECT_FALSE(calm.check(kept, {base, theirs}, false).empty());
}

// A touch is a changed file to the engine, which keeps a changed file from another connection's
// delete: the file may come back then, never when the same connection touched and deleted it.
// Renamed on the deleting connection first, the file may come back at the name the touching
// engine holds it under (scenario seed 92253).
TEST(ScenarioModel, AFileTouchedAndDeletedElsewhereMayComeBack) {
  const std::string a = "Mijn bestanden/docs/a.txt";
  const struct {
    const char* name;
    int touched_by;
    std::vector<std::string> renames;  // the names the deleting connection gave it first
    const char* deleted;               // the file or the folder above it
    bool may_come_back;
    bool same_bytes_written = false;  // instead of the touch (scenario seed 97129)
  } cases[] = {
      {"touched here, the file deleted there", 1, {}, "Mijn bestanden/docs/a.txt", true},
      {"touched here, its folder deleted there", 1, {}, "Mijn bestanden/docs", true},
      {"touched and deleted on one connection", 0, {}, "Mijn bestanden/docs/a.txt", false},
      {"touched here, renamed twice and deleted there",
       1,
       {"Mijn bestanden/docs/b c.txt", "Mijn bestanden/docs/résumé.txt"},
       "Mijn bestanden/docs/résumé.txt",
       true},
      {"touched here, renamed and its folder deleted there",
       1,
       {"Mijn bestanden/docs/résumé.txt"},
       "Mijn bestanden/docs",
       true},
      {"touched, renamed and deleted on one connection",
       0,
       {"Mijn bestanden/docs/résumé.txt"},
       "Mijn bestanden/docs/résumé.txt",
       false},
      {"the same bytes written here, its folder deleted there",
       1,
       {},
       "Mijn bestanden/docs",
       true,
       true},
      {"the same bytes written and the file deleted on one connection",
       0,
       {},
       "Mijn bestanden/docs/a.txt",
       false,
       true},
  };
  const Tree first{{"Mijn bestanden/docs", Entry{.folder = true}},
                   {a, Entry{.folder = false, .hash = "a1"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model model;
    model.rebase(first);
    if (c.same_bytes_written) {
      model.wrote_by(a, "a1", "a1", 1, c.touched_by);
    } else {
      model.touched(a, c.touched_by);
    }
    std::string at = a;
    for (const std::string& to : c.renames) {
      model.renamed(at, to, {}, 0);
      at = to;
    }
    Tree held = first;
    held.erase(a);
    held[at] = first.at(a);
    Tree view;
    for (const auto& [path, e] : held) {
      if (path.starts_with(c.deleted)) view[path] = e;
    }
    model.removed(c.deleted, view, 0);
    const auto broken = model.check(first, {"a1"}, false);
    EXPECT_EQ(broken.empty(), c.may_come_back) << fmt::format("{}", fmt::join(broken, "; "));
    // Gone is as good.
    Tree without = held;
    for (const auto& [path, e] : view) without.erase(path);
    EXPECT_EQ(model.check(without, {"a1"}, false), std::vector<std::string>{});
    // A quiet point in between forgets the touch.
    model.rebase(held);
    model.removed(c.deleted, view, 0);
    EXPECT_FALSE(model.check(held, {"a1"}, false).empty());
  }
}

// A file changed and renamed (in either order) before its engine saw either is a delete and a new
// file to that engine: the delete meets another connection's touch as any delete does, and the
// file may stay at its old name too (scenario seeds 86398, 94145). Never when one connection
// touched and renamed it, nor when the file was only renamed (the engine follows it by its inode).
TEST(ScenarioModel, AFileTouchedElsewhereAndRenamedMayStayAtItsOldName) {
  const std::string a = "Mijn bestanden/docs/a.txt", b = "Mijn bestanden/b c.txt";
  const Tree first{{"Mijn bestanden/docs", Entry{.folder = true}}, {a, Entry{.hash = "a1"}}};
  const struct {
    const char* name;
    int touched_by;
    bool written;         // before the last rename
    const char* renamed;  // first, before the write, or none
    int written_after;    // the connection that wrote it after the last rename, or -1
    bool may_stay;
  } cases[] = {{"touched there, written and renamed", 1, true, nullptr, -1, true},
               {"touched, written and renamed on one connection", 0, true, nullptr, -1, false},
               {"touched there, only renamed", 1, false, nullptr, -1, false},
               {"touched there, renamed, written and renamed again", 1, true,
                "Mijn bestanden/docs/résumé.txt", -1, true},
               // Scenario seed 94145.
               {"touched there, renamed and then written", 1, false, nullptr, 0, true},
               {"touched there, renamed twice and then written", 1, false,
                "Mijn bestanden/docs/résumé.txt", 0, true},
               {"touched, renamed and then written on one connection", 0, false, nullptr, 0, false},
               {"touched there, renamed, then written by a third", 1, false, nullptr, 2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model model;
    model.rebase(first);
    model.touched(a, c.touched_by);
    const std::string at = c.renamed ? c.renamed : a;
    if (c.renamed) model.renamed(a, at, {}, 0);
    if (c.written) model.wrote(at, "a1", "a2", 5);
    model.renamed(at, b, {}, 0);
    std::string now = c.written ? "a2" : "a1";
    if (c.written_after >= 0) {
      model.writing(b, c.written_after);
      model.wrote(b, now, "a3", 6);
      now = "a3";
    }
    const Tree both{{"Mijn bestanden/docs", Entry{.folder = true}},
                    {a, Entry{.hash = "a1"}},
                    {b, Entry{.hash = now}}};
    EXPECT_EQ(model.check(both, {"a1", now}, false).empty(), c.may_stay);
    // Only at its new name is as good.
    EXPECT_EQ(model.check({{"Mijn bestanden/docs", Entry{.folder = true}}, {b, Entry{.hash = now}}},
                          {now}, false),
              std::vector<std::string>{});
  }
}

// Another connection's edit that the deleting one had not seen yet: its engine puts the whole
// folder back from the server (the edit's download pending, or the delete met the edit there),
// the untouched files beside the edit included.
TEST(ScenarioModel, AFolderDeletedOverAnUnseenEditMayComeBackWhole) {
  const std::string old(64, 'o'), theirs(64, 't'), ours(64, 'u'), other(64, 's'), x(64, 'x');
  const std::string report = "Mijn bestanden/docs/Report.PDF";
  const std::string resume = "Mijn bestanden/docs/résumé.txt";
  const std::string outside = "Mijn bestanden/x.txt";
  const struct {
    const char* name;
    std::string stale;  // the path the deleting connection saw behind, or none
    bool may_come_back;
  } cases[] = {
      {"the edit unseen in the folder", report, true},
      {"the edit seen", "", false},
      {"something unseen beside the folder", outside, false},
  };
  const Tree first{{"Mijn bestanden/docs", Entry{.folder = true}},
                   {report, Entry{.hash = old}},
                   {resume, Entry{.hash = other}},
                   {outside, Entry{.hash = x}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model model;
    model.rebase(first);
    model.wrote(report, old, theirs, 1);  // on connection 0
    if (!c.stale.empty()) model.compare({c.stale}, {{c.stale, Entry{.hash = old}}});
    // Connection 1 appends to the file, then deletes the folder.
    model.wrote(report, c.stale == report ? old : theirs, ours, 2);
    const Tree view{{"Mijn bestanden/docs", Entry{.folder = true}},
                    {report, Entry{.hash = ours}},
                    {resume, Entry{.hash = other}}};
    model.removed("Mijn bestanden/docs", view, 1);
    Tree back = first;
    back[report] = Entry{.hash = theirs};
    const auto broken = model.check(back, {theirs}, false);
    EXPECT_EQ(broken.empty(), c.may_come_back) << fmt::format("{}", fmt::join(broken, "; "));
    // Gone is as good.
    const Tree gone{{outside, Entry{.hash = x}}};
    EXPECT_EQ(model.check(gone, {theirs}, false), std::vector<std::string>{});
  }
}

// The server deletes a folder while a connection whose daemon is down holds an edit of one file
// in it: that file comes back alone with the edit; the files nobody changed stay deleted, and the
// edit is no conflict.
TEST(ScenarioModel, AFolderDeletedOnTheServerKeepsOnlyWhatWasChangedOffline) {
  const std::string old(64, 'o'), other(64, 's'), ours(64, 'u');
  const std::string docs = "Mijn bestanden/docs";
  const std::string report = docs + "/Report.PDF";
  const std::string resume = docs + "/résumé.txt";
  const std::string copy = docs + "/Report (conflict from device-1, 2026-01-01 10.00).PDF";
  Model model;
  model.rebase({{docs, Entry{.folder = true}},
                {report, Entry{.hash = old}},
                {resume, Entry{.hash = other}}});
  model.wrote(report, old, ours, 1);
  model.deleted_on_server(docs, {report},
                          {{docs, Entry{.folder = true}},
                           {report, Entry{.hash = old}},
                           {resume, Entry{.hash = other}}});
  const Tree alone{{docs, Entry{.folder = true}}, {report, Entry{.hash = ours}}};
  EXPECT_EQ(model.check(alone, {ours}, false), std::vector<std::string>{});
  const struct {
    const char* name;
    Tree now;
  } wrong[] = {
      {"the folder back whole",
       {{docs, Entry{.folder = true}},
        {report, Entry{.hash = ours}},
        {resume, Entry{.hash = other}}}},
      {"the edit as a conflict copy",
       {{docs, Entry{.folder = true}}, {report, Entry{.hash = old}}, {copy, Entry{.hash = ours}}}},
      {"the edit gone with the folder", {}},
  };
  for (const auto& c : wrong) {
    SCOPED_TRACE(c.name);
    std::set<std::string> found{other, old};
    for (const auto& [path, e] : c.now) found.insert(e.hash);
    EXPECT_FALSE(model.check(c.now, found, false).empty());
  }
  // Without an offline edit the folder goes whole.
  Model plain;
  plain.rebase({{docs, Entry{.folder = true}}, {report, Entry{.hash = old}}});
  plain.deleted_on_server(docs, {}, {{docs, Entry{.folder = true}}, {report, Entry{.hash = old}}});
  EXPECT_EQ(plain.check({}, {}, false), std::vector<std::string>{});

  // The kept file deleted offline afterwards: whether the folder stays for nothing is the
  // engine's choice, not the prediction's.
  Model later;
  later.rebase({{docs, Entry{.folder = true}}, {report, Entry{.hash = old}}});
  later.wrote(report, old, ours, 1);
  later.deleted_on_server(docs, {report},
                          {{docs, Entry{.folder = true}}, {report, Entry{.hash = old}}});
  later.near_server_delete(report);
  later.removed(report, {{report, Entry{.hash = ours}}}, 1);
  EXPECT_EQ(later.check({}, {}, false), std::vector<std::string>{});
  EXPECT_EQ(later.check({{docs, Entry{.folder = true}}}, {}, false), std::vector<std::string>{});
}

// Files written on running devices just before the server deletes their folder, not sent yet:
// each write races the delete. It may go with the folder or stay with the folders above it, and
// two devices that each keep theirs may make the folder twice, one under a numbered name (scenario
// seed 82020). The files nobody changed stay deleted either way.
TEST(ScenarioModel, AWriteNotSentWhenTheServerDeletesItsFolderMayStay) {
  const std::string other(64, 's'), ours(64, 'u'), theirs(64, 't');
  const std::string docs = "Mijn bestanden/docs";
  const std::string resume = docs + "/résumé.txt";
  const std::string mine = docs + "/a.txt";
  const std::string sub = docs + "/sub";
  const std::string yours = sub + "/b c.txt";
  const std::string twin = "Mijn bestanden/docs (2)";
  const auto deleted = [&] {
    Model model;
    model.rebase({{docs, Entry{.folder = true}}, {resume, Entry{.hash = other}}});
    model.wrote(mine, "", ours, 1);
    model.made_folder(sub, 0);
    model.wrote(yours, "", theirs, 2);
    model.deleted_on_server(docs, {},
                            {{docs, Entry{.folder = true}}, {resume, Entry{.hash = other}}});
    return model;
  };
  const struct {
    const char* name;
    Tree now;
    bool sound;
  } cases[] = {
      {"both gone with the folder", {}, true},
      {"one kept", {{docs, Entry{.folder = true}}, {mine, Entry{.hash = ours}}}, true},
      {"both kept, the folder made twice",
       {{docs, Entry{.folder = true}},
        {mine, Entry{.hash = ours}},
        {twin, Entry{.folder = true}},
        {twin + "/sub", Entry{.folder = true}},
        {twin + "/sub/b c.txt", Entry{.hash = theirs}}},
       true},
      {"the folder back whole",
       {{docs, Entry{.folder = true}}, {mine, Entry{.hash = ours}}, {resume, Entry{.hash = other}}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> found;
    for (const auto& [path, e] : c.now) found.insert(e.hash);
    const auto broken = deleted().check(c.now, found, false);
    EXPECT_EQ(broken.empty(), c.sound) << fmt::format("{}", fmt::join(broken, "; "));
  }
}

// An account added again over the files its connection kept: where that disk and the server
// agreed, nothing may change (no numbered twin, no copy); where they differed, the first sync
// cannot tell whose change it was, and may keep both.
TEST(ScenarioModel, AfterARelinkOnlyWhereTheDiskAndTheServerDifferedMayBothBeKept) {
  const std::string old(64, 'o'), ours(64, 'u'), same(64, 's');
  const std::string report = "Mijn bestanden/docs/Report.PDF";
  const std::string resume = "Mijn bestanden/docs/résumé.txt";
  const Tree first{{"Mijn bestanden/docs", Entry{.folder = true}},
                   {report, Entry{.hash = old}},
                   {resume, Entry{.hash = same}}};
  Model model;
  model.rebase(first);
  model.wrote(report, old, ours, 1);  // never sent before the account was removed
  Tree disk = first;
  disk[report] = Entry{.hash = ours};
  model.relinked(disk, first);
  Tree both = first;
  both["Mijn bestanden/docs/Report (conflict from device-0-2, 2026-01-01 10.00).PDF"] =
      Entry{.hash = ours};
  EXPECT_EQ(model.check(both, {old, ours, same}, false), std::vector<std::string>{});
  Tree doubled = both;
  doubled["Mijn bestanden/docs (2)"] = Entry{.folder = true};
  doubled["Mijn bestanden/docs (2)/résumé.txt"] = Entry{.hash = same};
  EXPECT_FALSE(model.check(doubled, {old, ours, same}, false).empty());
}

// A re-linked account's first sync sets a differing file aside as a conflict copy beside the
// server's version; a folder the user deletes with that copy in it takes the write with it, as
// a delete of the file itself would (scenario seed 92064). So does the copy an edit race makes
// on the device that lost it, once it has reached the device that deletes the folder (seed
// 92377): that user saw both versions. A delete that held only the other version, or a copy of
// another name, leaves the write to be found.
TEST(ScenarioModel, AConflictCopyTheUserDeletesTakesItsWrite) {
  const std::string old(64, 'o'), ours(64, 'u'), theirs(64, 't');
  const std::string folder = "Mijn bestanden/docs/Ärger";
  const std::string data = folder + "/Data.tar.gz";
  const std::string copy = folder + "/Data.tar (conflict from device-1-2, 2026-12-16 02.01).gz";
  const std::string other = folder + "/Report (conflict from device-1-2, 2026-12-16 02.01).gz";
  const struct {
    const char* name;
    bool raced;    // the copy came of another device's edit racing ours, not of a re-link
    Tree deleted;  // what the user's device held below the folder it deleted
    bool lost;
  } cases[] = {
      {"the copy deleted with the folder",
       false,
       {{folder, Entry{.folder = true}}, {data, Entry{.hash = old}}, {copy, Entry{.hash = ours}}},
       false},
      {"only the server's version deleted",
       false,
       {{folder, Entry{.folder = true}}, {data, Entry{.hash = old}}},
       true},
      {"a copy of another name deleted",
       false,
       {{folder, Entry{.folder = true}}, {data, Entry{.hash = old}}, {other, Entry{.hash = ours}}},
       true},
      {"a raced copy deleted with the folder",
       true,
       {{folder, Entry{.folder = true}},
        {data, Entry{.hash = theirs}},
        {copy, Entry{.hash = ours}}},
       false},
      {"the race's winner alone deleted",
       true,
       {{folder, Entry{.folder = true}}, {data, Entry{.hash = theirs}}},
       true},
  };
  const Tree first{{"Mijn bestanden/docs", Entry{.folder = true}},
                   {folder, Entry{.folder = true}},
                   {data, Entry{.hash = old}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model model;
    model.rebase(first);
    if (c.raced) {
      model.wrote(data, old, ours, 38);
      model.touched(data, 1);
      model.wrote(data, old, theirs, 42);  // committed first: ours is set aside
    } else {
      model.wrote(data, old, ours, 22);  // never sent: commits fail
      Tree disk = first;
      disk[data] = Entry{.hash = ours};
      model.relinked(disk, first);
    }
    model.removed(folder, c.deleted, 1);
    const Tree now{{"Mijn bestanden/docs", Entry{.folder = true}}};
    const auto broken = model.check(now, {old}, false);
    const bool lost = std::any_of(broken.begin(), broken.end(),
                                  [](const std::string& b) { return b.starts_with("lost-write"); });
    EXPECT_EQ(lost, c.lost) << fmt::format("{}", fmt::join(broken, "; "));
  }
}

// A name deleted on one connection and taken at once on another: the server may still hold it
// when the new entry arrives, which then takes a numbered name (seen under the sanitizers with
// a rename onto the deleted name). Only the connection that deleted it knows the name is free.
TEST(ScenarioModel, ANameDeletedElsewhereMayBeTakenNumbered) {
  const std::string gone(64, 'g'), ours(64, 'o');
  const struct {
    const char* name;
    int deleted_by;
    bool rename;  // else a create
    bool may_number;
  } cases[] = {
      {"renamed onto a name deleted there", 0, true, true},
      {"created at a name deleted there", 0, false, true},
      {"renamed onto a name deleted here", 1, true, false},
      {"created at a name deleted here", 1, false, false},
  };
  const Tree first{{"Mijn bestanden/résumé.txt", Entry{.hash = gone}},
                   {"Mijn bestanden/Report.PDF", Entry{.hash = ours}}};
  const Tree numbered{{"Mijn bestanden/résumé (2).txt", Entry{.hash = ours}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model model;
    model.rebase(c.rename ? first : Tree{{"Mijn bestanden/résumé.txt", Entry{.hash = gone}}});
    model.removed("Mijn bestanden/résumé.txt", {{"Mijn bestanden/résumé.txt", Entry{.hash = gone}}},
                  c.deleted_by);
    if (c.rename) {
      model.renamed("Mijn bestanden/Report.PDF", "Mijn bestanden/résumé.txt", {}, 1);
    } else {
      model.wrote("Mijn bestanden/résumé.txt", "", ours, 3);
    }
    model.named("Mijn bestanden/résumé.txt", 1);
    const auto broken = model.check(numbered, {ours}, false);
    EXPECT_EQ(broken.empty(), c.may_number) << fmt::format("{}", fmt::join(broken, "; "));
    // The name as the step made it is as good.
    EXPECT_EQ(model.check({{"Mijn bestanden/résumé.txt", Entry{.hash = ours}}}, {ours}, false),
              std::vector<std::string>{});
  }
}

// A file deleted and made again with the same bytes before its engine saw the delete is that file
// unchanged to the engine (its bytes are the version it holds, as after a save of the same
// bytes), and another device's newer version replaces it: nothing was lost (scenario seed 90130,
// two empty files). Other bytes, another connection, or a quiet point since the delete make a
// new file that must survive.
TEST(ScenarioModel, AFileMadeAgainWithTheBytesItsDeviceDeletedThereIsNoNewWrite) {
  const std::string old(64, 'e'), theirs(64, 't'), other(64, 'n');
  const std::string report = "Mijn bestanden/Report.PDF";
  const struct {
    const char* name;
    int deleted_by;
    std::string made;
    bool quiet_between;  // a quiet point between the delete and the new file
    bool lost;
  } cases[] = {
      {"the bytes it deleted there", 1, old, false, false},
      {"other bytes", 1, other, false, true},
      {"the bytes another connection deleted there", 2, old, false, true},
      {"the bytes it deleted there before a quiet point", 1, old, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model model;
    model.rebase({{report, Entry{.hash = old}}});
    if (!c.quiet_between) {
      model.wrote(report, old, theirs, 1);  // on connection 0
      // Connection `deleted_by` had not seen that version yet.
      model.compare({report}, {{report, Entry{.hash = old}}});
    }
    model.removed(report, {{report, Entry{.hash = old}}}, c.deleted_by);
    if (c.quiet_between) model.rebase({});
    model.created(report, c.made, 3, 1);
    // Every device holds the other version; after a quiet point, nothing.
    const Tree now = c.quiet_between ? Tree{} : Tree{{report, Entry{.hash = theirs}}};
    const auto broken = model.check(now, {theirs}, false);
    const bool lost = std::any_of(broken.begin(), broken.end(),
                                  [](const std::string& b) { return b.starts_with("lost-write"); });
    EXPECT_EQ(lost, c.lost) << fmt::format("{}", fmt::join(broken, "; "));
  }
}

// A file renamed away on one connection while another makes a new file at its old name: the
// second may not have seen the rename yet, and then holds two files at one name, the server's and
// its own. Its own may stand as a conflict copy. Only the connection that renamed it knows the
// name is free (scenario seed 86202).
TEST(ScenarioModel, ANameRenamedAwayElsewhereMayBeTakenAsAConflictCopy) {
  const std::string moved(64, 'm'), ours(64, 'o');
  const std::string from = "Mijn bestanden/Über uns.bin";
  const Tree kept_aside{{"Mijn bestanden/a.txt", Entry{.hash = moved}},
                        {"Mijn bestanden/Über uns (conflict from device-1, 2026-12-15 22.59).bin",
                         Entry{.hash = ours}}};
  for (const int renamed_by : {0, 1}) {
    SCOPED_TRACE(renamed_by == 0 ? "renamed there" : "renamed here");
    Model model;
    model.rebase({{from, Entry{.hash = moved}}});
    model.renamed(from, "Mijn bestanden/a.txt", {}, renamed_by);
    model.wrote(from, "", ours, 2);
    model.named(from, 1);
    EXPECT_EQ(model.check(kept_aside, {moved, ours}, false).empty(), renamed_by == 0);
    // The name as the step made it is as good.
    EXPECT_EQ(
        model.check({{"Mijn bestanden/a.txt", Entry{.hash = moved}}, {from, Entry{.hash = ours}}},
                    {moved, ours}, false),
        std::vector<std::string>{});
  }
}

// A raced folder kept by one device and deleted by another may stand with every name a step
// made in it, those of the workloads (git's object folders) too; a name no step made is stray.
TEST(ScenarioModel, ARacedFolderMayStandWithTheNamesTheStepsMade) {
  const std::string pack(64, 'p');
  const std::string objects = "Mijn bestanden/d.e/objects";
  const std::string made = objects + "/pack/pack-35e5787ff67296f7dab2b7c80d2608bedb9895fb.pack";
  const struct {
    const char* name;
    std::string kept;  // where the renamed file stands
    bool stray;
  } cases[] = {
      {"under the folders a step made", objects + "/pack/a.txt", false},
      {"under a folder no step made", objects + "/elsewhere/a.txt", true},
  };
  const Tree first{{"Mijn bestanden/d.e", Entry{.folder = true}},
                   {objects, Entry{.folder = true}},
                   {objects + "/pack", Entry{.folder = true}},
                   {made, Entry{.hash = pack}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model model;
    model.rebase({{"Mijn bestanden/d.e", Entry{.folder = true}}});
    model.made_folder(objects + "/pack", 1);
    model.wrote(made, "", pack, 1);
    model.rebase(first);
    // Connection 0 renames the pack while connection 2 deletes the folder above it.
    model.renamed(made, objects + "/pack/a.txt", {}, 0);
    model.compare({objects}, {{objects, Entry{.folder = true}}});
    model.removed(objects, {{objects, Entry{.folder = true}}}, 2);
    Tree now{{"Mijn bestanden/d.e", Entry{.folder = true}}, {c.kept, Entry{.hash = pack}}};
    for (std::string at = parent_of(c.kept); at != "Mijn bestanden/d.e"; at = parent_of(at)) {
      now[at] = Entry{.folder = true};
    }
    const auto broken = model.check(now, {pack}, false);
    const bool stray = std::any_of(broken.begin(), broken.end(), [](const std::string& b) {
      return b.starts_with("stray-name");
    });
    EXPECT_EQ(stray, c.stray) << fmt::format("{}", fmt::join(broken, "; "));
  }
}

// A junk-pattern file is never synced, and no quiet point keeps it in the prediction; renamed to
// an ordinary name it is a new file there, with what it held, which the engine uploads (seed
// 9052). Renamed to another junk name, or kept under one inside a renamed folder, it stays apart.
TEST(ScenarioModel, AJunkFileRenamedToAnOrdinaryNameIsANewFile) {
  const std::string held(64, 'j');
  const std::string junk = "Mijn bestanden/Ärger/notes.tmp";
  const struct {
    const char* name;
    std::string from;
    std::string to;
    std::string expected;  // the new file's path, or none
  } cases[] = {
      {"to an ordinary name", junk, "Mijn bestanden/Ärger/Ärger/Über uns.bin",
       "Mijn bestanden/Ärger/Ärger/Über uns.bin"},
      {"to another junk name", junk, "Mijn bestanden/Ärger/Ärger/notes.tmp", ""},
      {"with its folder", "Mijn bestanden/Ärger", "Mijn bestanden/d.e", ""},
  };
  const Tree first{{"Mijn bestanden/Ärger", Entry{.folder = true}},
                   {"Mijn bestanden/Ärger/Ärger", Entry{.folder = true}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model model;
    model.rebase(first);
    Tree view{{junk, Entry{.hash = held}}};
    if (c.from != junk) view[c.from] = Entry{.folder = true};
    model.renamed(c.from, c.to, view, 0);
    Tree now = first;
    if (c.from != junk) {
      now.clear();
      now["Mijn bestanden/d.e"] = Entry{.folder = true};
      now["Mijn bestanden/d.e/Ärger"] = Entry{.folder = true};
    }
    if (c.expected.empty()) {
      EXPECT_EQ(model.check(now, {held}, false), std::vector<std::string>{});
      continue;
    }
    now[c.expected] = Entry{.hash = held};
    EXPECT_EQ(model.check(now, {held}, false), std::vector<std::string>{});
    now.erase(c.expected);
    EXPECT_EQ(model.check(now, {held}, false),
              std::vector<std::string>{fmt::format(
                  "missing-entry: \"{}\" should hold content jjjjjjjjjjjj", c.expected)});
  }
}

// Access to a team space taken away: what changed there since the last quiet point and was not
// sent yet is kept in the personal space's conflicts folder and synced there, as the engine keeps
// the changes of a space it lost (seed 9058). With nothing changed there, such a folder is one no
// engine should make.
TEST(ScenarioModel, WorkNotSentBeforeItsSpaceWentMayStandInTheConflictsFolder) {
  const std::string old(64, 'o'), ours(64, 'n');
  const std::string team = "Team folders/Team 1";
  const std::string kept = "Mijn bestanden/Conflicts/Team 1/x.y.z";
  const struct {
    const char* name;
    std::string written;  // a file written since the last quiet point
    bool may_keep;
  } cases[] = {
      {"a file made in the lost space", team + "/x.y.z", true},
      {"a file edited in the lost space", team + "/b c.txt", true},
      {"nothing changed in the lost space", "Mijn bestanden/a.txt", false},
  };
  const Tree first{{team, Entry{.folder = true}},
                   {team + "/b c.txt", Entry{.hash = old}},
                   {"Mijn bestanden/a.txt", Entry{.hash = old}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model model;
    model.rebase(first);
    model.wrote(c.written, first.count(c.written) ? old : "", ours, 1);
    model.space_gone(team);
    Tree now{
        {"Mijn bestanden/a.txt", Entry{.hash = c.written == "Mijn bestanden/a.txt" ? ours : old}},
        {"Mijn bestanden/Conflicts", Entry{.folder = true}},
        {"Mijn bestanden/Conflicts/Team 1", Entry{.folder = true}},
        {kept, Entry{.hash = ours}}};
    if (!c.may_keep) now[kept] = Entry{.hash = old};
    const auto broken = model.check(now, {old, ours}, false);
    EXPECT_EQ(broken.empty(), c.may_keep) << fmt::format("{}", fmt::join(broken, "; "));
  }
}

// A freed file made writable and then saved whole by the same device: the save is the file's
// next version, over the content the placeholder stood for, which the engine sends as any save
// (seed 20038). Written by another device than the one that opened it, or over a file that was
// no freed one made writable, the content it did not hold is still lost.
TEST(ScenarioModel, AWholeSaveOverAFreedFileMadeWritableReplacesWhatItStoodFor) {
  const std::string path = "Mijn bestanden/docs/draft.skip";
  const std::string zeros(64, '0'), theirs(64, 't'), ours(64, 'o');
  const struct {
    const char* name;
    bool opened;  // connection 2 made the freed file writable first
    int saver;    // the connection that saves it whole
    bool lost;    // connection 1's write is reported lost
  } cases[] = {
      {"saved by the device that opened it", true, 2, false},
      {"saved by another device", true, 0, true},
      {"saved over a file never opened", false, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model model;
    model.rebase({{"Mijn bestanden/docs", Entry{.folder = true}}});
    model.wrote(path, "", theirs, 1);  // on connection 1; connection 2 holds it freed
    if (c.opened) {
      model.wrote_aside(zeros, 2, path);
      model.uncertain(path);
      model.opened_freed(path, 2);
    }
    model.saving_whole(path, c.saver);
    model.wrote(path, c.opened ? zeros : "", ours, 3);
    const Tree now{{"Mijn bestanden/docs", Entry{.folder = true}}, {path, Entry{.hash = ours}}};
    const auto broken = model.check(now, {ours}, false);
    EXPECT_EQ(!broken.empty(), c.lost) << fmt::format("{}", fmt::join(broken, "; "));
  }
}

// A folder renamed onto such a name may stand numbered, but whole: a file it held that is
// nowhere is still missing.
TEST(ScenarioModel, AFolderTakingANameDeletedElsewhereMustKeepWhatItHeld) {
  const std::string old(64, 'x');
  const Tree first{{"Mijn bestanden/2024", Entry{.folder = true}},
                   {"Mijn bestanden/2024/Report.PDF", Entry{.hash = old}},
                   {"Mijn bestanden/docs", Entry{.folder = true}}};
  Model model;
  model.rebase(first);
  model.removed("Mijn bestanden/docs", {{"Mijn bestanden/docs", Entry{.folder = true}}}, 0);
  model.renamed("Mijn bestanden/2024", "Mijn bestanden/docs", {}, 1);
  model.named("Mijn bestanden/docs", 1);
  const Tree whole{{"Mijn bestanden/docs (2)", Entry{.folder = true}},
                   {"Mijn bestanden/docs (2)/Report.PDF", Entry{.hash = old}}};
  EXPECT_EQ(model.check(whole, {old}, false), std::vector<std::string>{});
  const Tree emptied{{"Mijn bestanden/docs (2)", Entry{.folder = true}}};
  EXPECT_EQ(
      model.check(emptied, {old}, false),
      std::vector<std::string>{
          "missing-entry: \"Mijn bestanden/docs/Report.PDF\" should hold content xxxxxxxxxxxx"});
}

// The engine gives every name it syncs its composed form, whatever the letter case: a folder
// renamed to its case-swapped name spelled decomposed ("A\u0308rger" -> "a\u0308rger") stands on
// the server as "\u00e4rger", and the model must know it by that name (seed 89111).
TEST(ScenarioModel, ANameIsKnownComposedInEitherLetterCase) {
  const struct {
    std::string_view spelled, known;
  } cases[] = {
      {"re\u0301sume\u0301.txt", "r\u00e9sum\u00e9.txt"},
      {"Re\u0301sume\u0301.txt", "R\u00e9sum\u00e9.txt"},
      {"E\u0301E\u0301n", "\u00c9\u00c9n"},
      {"A\u0308rger", "\u00c4rger"},
      {"a\u0308rger", "\u00e4rger"},
      {"U\u0308ber uns.bin", "\u00dcber uns.bin"},
      {"u\u0308ber uns.bin", "\u00fcber uns.bin"},
      {"man\u0303ana.txt", "ma\u00f1ana.txt"},
      {"MAN\u0303ANA.TXT", "MA\u00d1ANA.TXT"},
      {"\u00c4rger", "\u00c4rger"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spelled);
    EXPECT_EQ(composed(c.spelled), c.known);
  }
  // Whatever a step may spell: a pool name or its case swap keeps no combining acute,
  // diaeresis or tilde (U+0301, U+0308, U+0303) once composed.
  std::vector<std::string> spellings;
  for (const auto pool : {file_names(), folder_names()}) {
    for (const std::string_view name : pool) {
      spellings.emplace_back(name);
      if (auto swapped = case_swapped(name)) spellings.push_back(*swapped);
    }
  }
  for (const std::string& spelled : spellings) {
    SCOPED_TRACE(spelled);
    for (const std::string_view mark : {"\u0301", "\u0308", "\u0303"}) {
      EXPECT_EQ(composed(spelled).find(mark), std::string::npos);
    }
  }
  // The seed's shape: the folder and what it holds, checked against the server's composed name.
  const std::string held(64, 'h');
  Model model;
  model.rebase({{"Mijn bestanden/\u00c4rger", Entry{.folder = true}},
                {"Mijn bestanden/\u00c4rger/a.txt", Entry{.hash = held}}});
  model.renamed("Mijn bestanden/A\u0308rger", "Mijn bestanden/a\u0308rger", {}, 1);
  EXPECT_EQ(model.check({{"Mijn bestanden/\u00e4rger", Entry{.folder = true}},
                         {"Mijn bestanden/\u00e4rger/a.txt", Entry{.hash = held}}},
                        {held}, false),
            std::vector<std::string>{});
}

// A folder holding freed files moved to another space is put back by its engine; a write into
// it at the new place before the next quiet point goes back with it (seed 1409). The put-back
// itself stays judged strictly: a file it lost is still missing.
TEST(ScenarioModel, AWriteIntoAFolderAwaitingItsPutBackMayLandAtTheOldPlace) {
  const std::string old(64, 'o'), ours(64, 'n'), kept(64, 'k');
  const std::string from = "Team folders/Team 2/Ärger";
  const std::string to = "Mijn bestanden/d.e/Ärger";
  const Tree first{{"Mijn bestanden/d.e", Entry{.folder = true}},
                   {from, Entry{.folder = true}},
                   {from + "/draft.skip", Entry{.hash = old}},
                   {from + "/big.bin", Entry{.hash = kept}}};
  Model model;
  model.rebase(first);
  model.put_back(from, to);
  model.wrote(to + "/draft.skip", old, ours, 2);
  model.near_put_back(to + "/draft.skip");
  Tree back = first;
  back[from + "/draft.skip"] = Entry{.hash = ours};
  EXPECT_EQ(model.check(back, {old, ours, kept}, false), std::vector<std::string>{});
  back.erase(from + "/big.bin");
  EXPECT_EQ(model.check(back, {old, ours, kept}, false),
            std::vector<std::string>{"missing-entry: \"Team folders/Team 2/Ärger/big.bin\" should "
                                     "hold content kkkkkkkkkkkk"});
}

// A folder deleted over another connection's unseen edit, then a folder made by the deleting
// connection: the file system may give the new folder the deleted one's inode number, and the
// engine takes the pair for a move, so the kept edit may stand in the new folder.
TEST(ScenarioModel, AFolderMadeAfterADeleteMayHoldWhatTheDeletedOneKept) {
  const std::string old(64, 'o'), theirs(64, 't');
  const std::string folder = "Mijn bestanden/2024/d.e";
  const std::string resume = folder + "/résumé.txt";
  const std::string made = "Mijn bestanden/2024/Ärger";
  const struct {
    const char* name;
    int made_by;
    bool made_first;
    bool may_hold;
  } cases[] = {
      {"made by the deleting connection", 1, false, true},
      {"made by another connection", 0, false, false},
      {"made before the delete", 1, true, false},
  };
  const Tree first{{"Mijn bestanden/2024", Entry{.folder = true}},
                   {folder, Entry{.folder = true}},
                   {resume, Entry{.hash = old}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Model model;
    model.rebase(first);
    model.wrote(resume, old, theirs, 1);  // on connection 0
    if (c.made_first) model.made_folder(made, c.made_by);
    // Connection 1 deletes the folder before the edit reached it.
    const Tree view{{folder, Entry{.folder = true}}, {resume, Entry{.hash = old}}};
    model.compare({folder}, view);
    model.removed(folder, view, 1);
    if (!c.made_first) model.made_folder(made, c.made_by);
    const Tree moved{{"Mijn bestanden/2024", Entry{.folder = true}},
                     {made, Entry{.folder = true}},
                     {made + "/résumé.txt", Entry{.hash = theirs}}};
    const auto broken = model.check(moved, {theirs}, false);
    EXPECT_EQ(broken.empty(), c.may_hold) << fmt::format("{}", fmt::join(broken, "; "));
  }
}

// Only content the server alone holds keeps a move between spaces from happening: an empty file
// the pull made (a placeholder on disk of no bytes, read as an ordinary empty file) moves.
TEST(ScenarioModel, OnlyAFreedFileOfSomeBytesIsPutBackFromAnotherSpace) {
  const std::string empty = content_hash("");
  const std::string team = "Team folders/Team 2/résumé.txt";
  const struct {
    const char* name;
    std::string to;
    Tree view;
    bool put_back;
  } cases[] = {
      {"an empty file", "Mijn bestanden/a.txt", {{team, Entry{.hash = empty}}}, false},
      {"a freed file",
       "Mijn bestanden/a.txt",
       {{team, Entry{.hash = std::string(64, 'f'), .placeholder = true}}},
       true},
      {"a folder holding a freed file",
       "Mijn bestanden/docs",
       {{"Team folders/Team 2/docs", Entry{.folder = true}},
        {"Team folders/Team 2/docs/a.txt", Entry{.hash = empty}},
        {"Team folders/Team 2/docs/b.txt",
         Entry{.hash = std::string(64, 'f'), .placeholder = true}}},
       true},
      {"a freed file within its space",
       "Team folders/Team 2/a.txt",
       {{team, Entry{.hash = std::string(64, 'f'), .placeholder = true}}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(put_back_across_spaces(c.view.begin()->first, c.to, c.view), c.put_back);
  }
}

}  // namespace
}  // namespace zimbrel::scenario
