/*
 * Checks the exact text the client shows on a console, in three layers. Table tests call printable
 * and status_line directly and compare whole strings, so a change in spacing, escaping or wording
 * fails. The sink writes to the process's own streams, so console_helper drives it in a child
 * process and the last test compares what arrived on the child's standard output and standard
 * error. The calls in the helper and the expected text in that test form a pair: change the
 * events, their order or their messages and the expected text must change too.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "console_sink.hpp"
#include "console_text.hpp"
#include "helper_modes.hpp"
#include "status_line.hpp"
#include "test_child.hpp"

namespace zimbrel::client {
namespace {

using core::api::ConnectionSummary;
using core::events::EngineState;
using core::events::StatusSnapshot;
using testing::TestChild;

// Only the id is filled in. The literal is a well-formed UUID, so the parse result is dereferenced
// without a check.
ConnectionSummary summary() {
  ConnectionSummary s;
  s.id = *core::Uuid::parse("0190aa12-3456-7abc-8def-0123456789ab");
  return s;
}

TEST(Printable, ShowsControlCharactersAsEscapes) {
  struct Case {
    std::string text;
    std::string shown;
  };
  // The NUL case passes its length, 7, because a std::string built from the bare literal would end
  // at the NUL. Overlong and cut-off sequences are escaped byte by byte, so C0 AF gives \xc0\xaf.
  const Case cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"back\\slash", "back\\slash"},
      {"a\nb\rc\td", "a\\x0ab\\x0dc\\x09d"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      {"next line \xc2\x85 csi \xc2\x9b", "next line \\u0085 csi \\u009b"},
      {"nbsp \xc2\xa0", "nbsp \xc2\xa0"},
      {"bad \xff\xfe and lone \x9b", "bad \\xff\\xfe and lone \\x9b"},
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
      {"cut \xe2\x82", "cut \\xe2\\x82"},
  };
  for (const auto& c : cases) {
    // The escaped form names the case, which keeps raw control bytes out of the failure message.
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(printable(c.text), c.shown);
  }
}

// The state is padded to seven columns and each count is right-aligned in four. A longer count
// widens the line instead of being cut: 3 is shown with three spaces of padding, 1234 fills the
// field exactly and 123456 runs past it.
TEST(StatusLine, MatchesTheFormatByteForByte) {
  struct Case {
    const char* name;
    StatusSnapshot status;
    std::string line;
    // Null leaves the snapshot's own last_error untouched, and the expected text then has no
    // second line.
    const char* last_error = nullptr;
  };
  // Fields left out of a snapshot keep their defaults, which the expected lines rely on: without
  // engine_here the line ends in the "running elsewhere" note, and without push it says "push
  // off".
  const Case cases[] = {
      {"idle here",
       {.items = 12, .push = true, .engine_here = true},
       "0190aa12  idle     up    0 (0 B)  down    0 (0 B)  conflicts 0  items 12  push on\n"},
      {"elsewhere",
       {.uploads = 3,
        .downloads = 7,
        .upload_bytes = 1024,
        .download_bytes = 99,
        .conflicts = 2,
        .items = 5,
        .state = EngineState::Syncing},
       "0190aa12  syncing  up    3 (1024 B)  down    7 (99 B)  conflicts 2  items 5  push off  "
       "(daemon running elsewhere)\n"},
      {"wider than the field",
       {.uploads = 123456, .downloads = 1234, .engine_here = true, .state = EngineState::Paused},
       "0190aa12  paused   up 123456 (0 B)  down 1234 (0 B)  conflicts 0  items 0  push off\n"},
      {"last error",
       {.engine_here = true, .state = EngineState::Offline},
       "0190aa12  offline  up    0 (0 B)  down    0 (0 B)  conflicts 0  items 0  push off\n"
       "          last error: server: UNAVAILABLE: down for maintenance\n",
       "server: UNAVAILABLE: down for maintenance"},
      {"a last error cannot add lines",
       {.state = EngineState::Error},
       "0190aa12  error    up    0 (0 B)  down    0 (0 B)  conflicts 0  items 0  push off  "
       "(daemon running elsewhere)\n"
       "          last error: bad\\x0a0190aa12  idle\\x1b[2K\n",
       "bad\n0190aa12  idle\x1b[2K"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is const, so the error text is set on a copy.
    StatusSnapshot status = c.status;
    if (c.last_error != nullptr) status.last_error = c.last_error;
    EXPECT_EQ(status_line("0190aa12", status), c.line);
  }
}

// Prints a fixed set of status lines and events, as the client does.
int console_helper(const std::vector<std::string>&) {
  ConsoleEventSink sink;
  const core::ConnectionId id = summary().id;
  print_status_line("0190aa12", StatusSnapshot{.items = 1, .push = true, .engine_here = true});
  core::store::Item item;
  item.path = "Docs/report.txt";
  // Nothing in the expected output comes from this call; the path is printed once, by
  // item_downloaded below. The progress, index_reset and status_changed calls are silent in the
  // same way.
  sink.item_changed(id, item);
  sink.item_downloaded(id, item);
  // An escape sequence and a newline in a file name must come out as visible text, so that one
  // event stays one line.
  item.path = "Docs/\x1b]0;owned\x07\ninjected";
  sink.item_downloaded(id, item);
  sink.transfer_progress(id, {.item_id = 1, .done = 1, .total = 2});
  sink.conflict_recorded(id, {.original_path = "a.txt", .copy_path = "a (conflict).txt"});
  using core::events::ProblemKind;
  // Covers the label chosen for each kind listed. Several kinds share "error", while others get a
  // label of their own, such as "paused" for QuotaExceeded. These lines are expected on standard
  // error, the other events on standard output.
  const std::pair<ProblemKind, const char*> problems[] = {
      {ProblemKind::Offline, "the server cannot be reached"},
      {ProblemKind::ItemFailed, "name\rover\xc2\x9b"},
      {ProblemKind::DeviceRevoked, "this device was unlinked; link it again to continue syncing"},
      {ProblemKind::Unauthorized, "the server does not accept this device any more; link it again"},
      {ProblemKind::QuotaExceeded, "storage is full; uploads for this folder are paused"},
      {ProblemKind::FileTooLarge, "server: FILE_TOO_LARGE: big.iso"},
      {ProblemKind::ReadOnly, "\"Team\" is now read-only"},
      {ProblemKind::Preserved,
       "\"Mine/a/f.txt\" was deleted on the server but has local changes; "
       "keeping it"},
      {ProblemKind::Protected, "Team folders, cannot be moved or renamed; it was put back"},
      {ProblemKind::Other, "some folders have no watch"},
  };
  for (const auto& [kind, message] : problems) sink.problem(id, kind, message);
  sink.space_added(id, {.name = "Team X", .local_dir = "Team X"});
  // Different control characters in the two fields show which is printed where: the folder, with
  // its tab, comes first and the name, with its newline, follows in parentheses.
  sink.space_added(id, {.name = "Evil\nspace", .local_dir = "Evil\tspace"});
  sink.space_removed(id, {.name = "Team X", .local_dir = "Team folders/Team X"});
  sink.index_reset(id, core::Uuid{});
  sink.status_changed(id, StatusSnapshot{});
  return 0;
}

// The initialiser runs before main, so the mode is already registered when the child process looks
// it up by name.
[[maybe_unused]] const bool kConsoleRegistered =
    testing::register_helper("console", console_helper);

TEST(ConsoleEventSink, WritesLabelledLinesThroughAPipe) {
  TestChild child(TestChild::helper("console", {}));
  int status = child.finish();
  // The value is a raw wait status, so the exit code means something only once WIFEXITED holds.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Comparing the whole stream also proves that the silent events printed nothing.
  EXPECT_EQ(child.rest_of_output(),
            "0190aa12  idle     up    0 (0 B)  down    0 (0 B)  conflicts 0  items 1  push on\n"
            "downloaded  Docs/report.txt\n"
            "downloaded  Docs/\\x1b]0;owned\\x07\\x0ainjected\n"
            "conflict    a.txt -> a (conflict).txt\n"
            "space       Team X (Team X)\n"
            "space       Evil\\x09space (Evil\\x0aspace)\n"
            "space gone  Team folders/Team X (Team X)\n");
  // A problem's label says what happened; no internal kind name is shown.
  EXPECT_EQ(child.error_output(),
            "offline     the server cannot be reached\n"
            "error       name\\x0dover\\u009b\n"
            "error       this device was unlinked; link it again to continue syncing\n"
            "error       the server does not accept this device any more; link it again\n"
            "paused      storage is full; uploads for this folder are paused\n"
            "error       server: FILE_TOO_LARGE: big.iso\n"
            "read-only   \"Team\" is now read-only\n"
            "kept        \"Mine/a/f.txt\" was deleted on the server but has local changes; "
            "keeping it\n"
            "put back    Team folders, cannot be moved or renamed; it was put back\n"
            "warning     some folders have no watch\n");
}

}  // namespace
}  // namespace zimbrel::client
