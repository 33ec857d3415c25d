// The connection commands on connections added by add-account, with the engine in the command's
// own process (no daemon) or in a daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "api/connection_dirs.hpp"
#include "client_run.hpp"
#include "commands.hpp"
#include "store/engine_lock.hpp"
#include "text_file.hpp"
#include "usage.hpp"
#include "values/uuid.hpp"

namespace zimbrel::client::testing {
namespace {

// Starts each test with one linked connection, its root in "A". GoogleTest builds a new fixture
// per test, so the home folder, the server and the id are not shared between tests.
class ConnectionCommandsTest : public ClientRunTest {
 protected:
  void SetUp() override {
    id_ = add_account("A", "one");
    // A fatal failure in SetUp keeps the test body from running, so the tests may cut prefixes out
    // of id_ without checking it.
    ASSERT_FALSE(id_.empty());
  }
  std::string id_;
};

// The table also fixes the order of the checks. `mode X` reports the unknown connection although
// its mode is missing too, so the connection is looked up before the mode is asked for; a
// malformed option is reported before either.
TEST_F(ConnectionCommandsTest, FailuresOfWordsAndValues) {
  const std::string usage(usage_text());
  // With a single connection, any prefix of its id names it.
  const std::string c = id_.substr(0, 4);
  // Exit status 2: the words are wrong (usage); 1: what they name or ask for cannot be.
  struct Case {
    std::vector<std::string> words;
    int status;
    // Without the program's prefix and the final newline, which error_line() adds in the
    // comparison.
    std::string err;
  } cases[] = {
      {{"mode", c}, 2, "missing <mode>\n\n" + usage},
      {{"mode", c, "all_local"}, 1, "unknown mode all_local: use all-local or save-space"},
      {{"mode", "X"}, 1, "no such connection; see 'list'"},
      {{"exclusions", c}, 2, "missing <show|set>\n\n" + usage},
      {{"exclusions", c, "list"}, 1, "unknown exclusions command list"},
      {{"exclusions", c, "set", "--max-size", "-1"}, 1, "--max-size must be a number of bytes"},
      {{"exclusions", c, "set", "--max-size", "1k"}, 1, "--max-size must be a number of bytes"},
      {{"exclusions", c, "set", "--max-size", ""}, 1, "--max-size must be a number of bytes"},
      {{"exclusions", c, "set", "--max-size", "+"}, 1, "--max-size must be a number of bytes"},
      {{"exclusions", c, "set", "--max-size", " 12"}, 1, "--max-size must be a number of bytes"},
      {{"exclusions", c, "set", "--max-size", "18446744073709551616"},
       1,
       "--max-size must be a number of bytes"},
      {{"exclusions", c, "set", "--pattern"}, 2, "--pattern needs a value"},
      // The words are parsed before the connection is looked for.
      {{"exclusions", "nomatch", "bogus", "--max-size"}, 2, "--max-size needs a value"},
      {{"status", id_.substr(0, 4).append("zz")}, 1, "no such connection; see 'list'"},
      {{"pin", "/nowhere/at/all"}, 1, "/nowhere/at/all is not inside a sync root"},
      {{"hydrate", root("A").string() + "/not-yet"},
       1,
       root("A").string() + "/not-yet is not known to the sync engine (yet)"},
      {{"free"}, 2, "missing <path>\n\n" + usage},
      // What a command does not take is refused, not passed over.
      {{"status", "--watch", "--bogus"}, 2, "unknown option --bogus for status\n\n" + usage},
      {{"status", "--wait"}, 2, "unknown option --wait for status\n\n" + usage},
      {{"list", "extra"}, 2, "too many words for list: extra\n\n" + usage},
      {{"list", "--device"}, 2, "unknown option --device for list\n\n" + usage},
      {{"pause", c, "extra"}, 2, "too many words for pause: extra\n\n" + usage},
      {{"mode", c, "all-local", "now"}, 2, "too many words for mode: now\n\n" + usage},
      {{"exclusions", c, "set", "--watch"}, 2, "unknown option --watch for exclusions\n\n" + usage},
      {{"free", "a", "b"}, 2, "too many words for free: b\n\n" + usage},
      {{"daemon", "now"}, 2, "too many words for daemon: now\n\n" + usage},
      {{"run", "--watch"}, 2, "unknown option --watch for run\n\n" + usage},
  };
  // The size 18446744073709551616 is 2^64, one more than 64 bits can hold, and must be refused
  // instead of wrapping to 0. Signs without digits, leading spaces and suffixes are refused in the
  // same way.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.words.front() + " " + k.err);
    Outcome o = run(k.words);
    EXPECT_EQ(o.status, k.status);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, error_line(k.err));
  }
}

// The cases build on each other: the second names no pattern or folder, so those of the first must
// be gone, and the third, with no options at all, clears the limit as well, shown as "-". A
// leading plus is accepted, so "+1024" comes back as 1024.
TEST_F(ConnectionCommandsTest, ExclusionsSetReplacesTheWholeSetAndShowPrintsIt) {
  struct Case {
    std::vector<std::string> set;
    std::string shown;
  } cases[] = {
      {{"--pattern", "*.tmp", "--max-size", "+1024", "--folder", "Big", "--pattern", "~*",
        "--folder", "Old/Stuff"},
       "patterns: *.tmp;~*\nmax size: 1024\nfolders:  Big;Old/Stuff\n"},
      {{"--max-size", "18446744073709551615"},
       "patterns: \nmax size: 18446744073709551615\nfolders:  \n"},
      {{}, "patterns: \nmax size: -\nfolders:  \n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.shown);
    std::vector<std::string> words = {"exclusions", id_.substr(0, 8), "set"};
    words.insert(words.end(), k.set.begin(), k.set.end());
    Outcome set = run(words);
    EXPECT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, "");
    // Setting and showing are separate processes, so what is printed must have been stored. The
    // empty prefix works because there is just one connection.
    Outcome shown = run({"exclusions", "", "show"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out, k.shown);
  }
}

TEST_F(ConnectionCommandsTest, ModePauseResumeAndStatus) {
  EXPECT_EQ(run({"mode", id_.substr(0, 1), "save-space"}).status, 0);
  // The mode is typed with a hyphen but listed with an underscore; the spaces around it pin a
  // whole column.
  EXPECT_NE(run({"list"}).out.find("  save_space  "), std::string::npos);
  EXPECT_EQ(run({"mode", id_, "all-local"}).status, 0);
  EXPECT_NE(run({"list"}).out.find("  all_local  "), std::string::npos);

  // Without an id the command applies to all connections, here the only one.
  Outcome paused = run({"pause"});
  EXPECT_EQ(paused.status, 0) << paused.err;
  EXPECT_EQ(paused.out, "");
  Outcome status = run({"status", id_.substr(0, 3)});
  EXPECT_EQ(status.status, 0);
  // rfind with position 0 can match only at the start, so this asks whether the output begins with
  // the text. The status comes from a later process, which shows that the pause outlives the
  // command that set it.
  EXPECT_EQ(status.out.rfind(id_.substr(0, 8) + "  paused   up", 0), 0u) << status.out;
  EXPECT_EQ(run({"resume", id_.substr(0, 3)}).status, 0);
  status = run({"status"});
  EXPECT_EQ(status.out.find("paused"), std::string::npos) << status.out;
  EXPECT_EQ(status.out.rfind(id_.substr(0, 8) + "  ", 0), 0u) << status.out;
}

TEST_F(ConnectionCommandsTest, SyncNowWaitPrintsTheStatusLineAndConflictsPrintsNothing) {
  Outcome synced = run({"sync-now", "--wait"});
  EXPECT_EQ(synced.status, 0) << synced.err;
  EXPECT_EQ(synced.out.rfind(id_.substr(0, 8) + "  ", 0), 0u) << synced.out;
  // The word appears in a status line when another process runs the engine, so its absence shows
  // that this command ran the engine itself.
  EXPECT_EQ(synced.out.find("elsewhere"), std::string::npos);
  EXPECT_EQ(run({"sync-now"}).out, "");
  Outcome conflicts = run({"conflicts", id_.substr(0, 2)});
  EXPECT_EQ(conflicts.status, 0) << conflicts.err;
  EXPECT_EQ(conflicts.out, "");
}

TEST_F(ConnectionCommandsTest, SeveralConnectionsInListOrderAndAmbiguousPrefixes) {
  // Linked in the same second as the first: the two ids begin with the same time.
  const std::string second = add_account("B", "two");
  ASSERT_FALSE(second.empty());
  Outcome listed = run({"list"});
  // The list is ordered by id and not by when accounts were added. Sorting the two here keeps the
  // test independent of which id is smaller.
  const std::string first_id = std::min(id_, second);
  const std::string last_id = std::max(id_, second);
  EXPECT_EQ(listed.out.rfind(first_id, 0), 0u) << listed.out;
  Outcome status = run({"status"});
  EXPECT_EQ(status.status, 0);
  // The expected prefixes are worked out by the test's own shown_among(), not by the client's
  // shown_id().
  const std::string first_shown = shown_among(first_id, {id_, second});
  const std::string last_shown = shown_among(last_id, {id_, second});
  EXPECT_EQ(status.out.rfind(first_shown + "  ", 0), 0u) << status.out;
  // The leading newline pins the prefix to the start of a line, so a match inside the first
  // connection's line does not count.
  EXPECT_NE(status.out.find("\n" + last_shown + "  "), std::string::npos) << status.out;
  // What a line shows names its connection.
  for (const std::string& shown : {first_shown, last_shown}) {
    Outcome one = run({"status", shown});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.out.rfind(shown + "  ", 0), 0u) << one.out;
    // The first newline is also the last character, so exactly one line was printed.
    EXPECT_EQ(one.out.find('\n'), one.out.size() - 1) << one.out;
  }
  // An empty word is a prefix that matches both connections, unlike the call without a word above,
  // which asks for all of them.
  Outcome ambiguous = run({"status", ""});
  EXPECT_EQ(ambiguous.status, 1);
  EXPECT_EQ(ambiguous.out, "");
  EXPECT_EQ(ambiguous.err, error_line("several connections match; give the id from 'list'"));
}

// Over several connections, in list order, the first failure ends the command: the lines
// printed before it stay, the connections after it are not touched.
TEST_F(ConnectionCommandsTest, TheFirstFailingConnectionEndsTheCommand) {
  const std::string second = add_account("B", "two");
  ASSERT_FALSE(second.empty());
  const std::string first_id = std::min(id_, second);
  const std::string last_id = std::max(id_, second);
  const std::string not_here = error_line(kWaitElsewhere);
  struct Case {
    std::string held;        // the connection whose engine lock this test holds
    std::string out_prefix;  // of the only line printed; empty: nothing printed
  } cases[] = {{last_id, shown_among(first_id, {first_id, last_id}) + "  "}, {first_id, ""}};
  // In the first round the later connection is held: the earlier one syncs and prints its line,
  // then the command fails. In the second round the earlier one is held, so the command fails at
  // once and the free connection after it prints nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held);
    // Holding the lock in the test process makes the child see an engine that runs elsewhere,
    // without the need for a daemon.
    auto lock = core::store::take_engine_lock(
        core::api::connection_dir(home(), *core::Uuid::parse(c.held)));
    // Without the lock the child would run the engine itself, and the case would prove nothing.
    ASSERT_TRUE(lock && *lock);
    Outcome o = run({"sync-now", "--wait"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, not_here);
    if (c.out_prefix.empty()) {
      EXPECT_EQ(o.out, "");
    } else {
      EXPECT_EQ(o.out.rfind(c.out_prefix, 0), 0u) << o.out;
      EXPECT_EQ(o.out.find('\n'), o.out.size() - 1) << o.out;
    }
  }
}

// SIGPIPE is ignored (for the sockets): a watch whose reader went away ends at its next line,
// with the failed write as its error, instead of printing into nothing for ever.
TEST_F(ConnectionCommandsTest, AWatchEndsWhenNobodyReadsItsLines) {
  // A watch does not end by itself, so run(), which waits for the end, cannot be used before its
  // output is closed.
  TestChild watch(options({"status", "--watch"}));
  // Reading one line first shows that the watch was running and printing before its reader goes
  // away.
  EXPECT_EQ(watch.read_line().rfind(id_.substr(0, 8) + "  ", 0), 0u);
  watch.close_output();
  const int status = watch.finish();
  // A child killed by SIGPIPE would not count as exited, so this check tells an ignored signal
  // from a fatal one.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(watch.error_output(),
            error_line("cannot write to standard output: " + system_text(EPIPE)));
}

// A connection that cannot be opened (here its engine.lock is a folder) is not left out: list
// keeps its lines for the others and names it as its failure, status shows it where its line
// would stand, and a prefix naming it alone says why.
TEST_F(ConnectionCommandsTest, AConnectionThatCannotBeOpenedIsShownWithItsFailure) {
  const std::string second = add_account("B", "two");
  ASSERT_FALSE(second.empty());
  // This has to follow both add_account() calls, since it replaces a file inside the folder of a
  // connection that already exists.
  make_unopenable(second);
  // The text stops at "database: " because the reason after it comes from lower down; the checks
  // therefore compare only the beginning.
  const std::string failure_of_second = "connection " + second + " cannot be opened: database: ";

  Outcome listed = run({"list"});
  EXPECT_EQ(listed.status, 1);
  EXPECT_EQ(listed.out.rfind(id_ + "  ann@example.com  ", 0), 0u) << listed.out;
  EXPECT_EQ(listed.out.find('\n'), listed.out.size() - 1) << listed.out;
  EXPECT_TRUE(listed.err.starts_with("zimbrel-drive-client: " + failure_of_second)) << listed.err;

  const std::string shown = shown_among(second, {id_, second});
  Outcome status = run({"status"});
  EXPECT_EQ(status.status, 1);
  EXPECT_NE(status.out.find(shown_among(id_, {id_, second}) + "  "), std::string::npos);
  EXPECT_NE(
      status.out.find(shown + "  error    cannot be opened\n          last error: database: "),
      std::string::npos)
      << status.out;
  // Over several connections the error names the short id without the reason, which already stands
  // in the printed status. When the connection is named alone, as below, nothing is printed and
  // the error carries the full id and the reason.
  EXPECT_EQ(status.err, error_line("connection " + shown + " cannot be opened"));

  Outcome named = run({"status", second});
  EXPECT_EQ(named.status, 1);
  EXPECT_EQ(named.out, "");
  EXPECT_TRUE(named.err.starts_with("zimbrel-drive-client: " + failure_of_second)) << named.err;
  Outcome paused = run({"pause", second});
  EXPECT_EQ(paused.status, 1);
  EXPECT_TRUE(paused.err.starts_with("zimbrel-drive-client: " + failure_of_second)) << paused.err;
}

TEST_F(ConnectionCommandsTest, WithTheEngineInADaemonCommandsWorkReadSide) {
  auto daemon = start_daemon(1);
  // start_daemon() has already taken the counting line, so this is the connection's first status
  // line. Waiting for it means that the daemon has reported the connection before the commands
  // below run.
  EXPECT_EQ(daemon->read_line().rfind(id_.substr(0, 8), 0), 0u);

  Outcome status = run({"status"});
  EXPECT_EQ(status.status, 0);
  EXPECT_NE(status.out.find("  (daemon running elsewhere)\n"), std::string::npos) << status.out;
  // A plain sync-now can be handed to the daemon and succeeds silently. Waiting, searching and
  // removing need the engine in the command's own process, so each fails with its own way out. The
  // refused removal leaves the connection in place for stop_daemon().
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string err;
  } cases[] = {
      {{"sync-now", "--wait"}, 1, error_line(kWaitElsewhere)},
      {{"sync-now"}, 0, ""},
      {{"search", id_.substr(0, 5), "a", "b"}, 1, error_line(kSearchElsewhere)},
      {{"remove-account", id_.substr(0, 5)}, 1, error_line(kRemoveElsewhere)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.words.front());
    Outcome o = run(k.words);
    EXPECT_EQ(o.status, k.status);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, k.err);
  }
  stop_daemon(*daemon);
}

// Scores are padded to six characters, as in "  0.50", and a longer one such as "1234.50" widens
// its line instead of being cut.
TEST(SearchLinesTest, ScoresWithTwoDecimalsAndSnippetsOnOneLine) {
  core::search::SearchResult near;
  near.name = "notes.txt";
  near.path = "Mijn bestanden/notes.txt";
  near.score = 0.5;
  // The line break must come out as a space, so that one snippet stays one indented line; the
  // results without a snippet get no second line.
  near.snippet = "first line\nsecond line";
  core::search::SearchResult far;
  // The escape byte must be printed as the visible text \x1b, or a file name could send control
  // codes to the terminal. The path is left empty, which prints as "(not local)".
  far.name = "far\x1b.txt";
  far.score = 12.345;
  core::search::SearchResult big;
  big.name = "big";
  big.path = "big";
  big.score = 1234.5;
  EXPECT_EQ(search_lines({near, far, big}),
            "  0.50  notes.txt  Mijn bestanden/notes.txt\n"
            "        first line second line\n"
            " 12.35  far\\x1b.txt  (not local)\n"
            "1234.50  big  big\n");
}

}  // namespace
}  // namespace zimbrel::client::testing
