/*
 * Checks how a job's item changes are queued and then delivered to an event sink. Tests push
 * records into an ItemChangeList, hand it to deliver_item_changes and compare the lines that a
 * recording sink wrote, which covers order, content and count in one comparison. The list also
 * carries two flags that delivery treats differently: overflow is cleared, while rescan stays set.
 * The cap tests show that a full list refuses some kinds of record and still takes others.
 */
#include "events/item_change.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace zimbrel::core::events {
namespace {

// Writes one short line per event, so a test compares the whole delivery at once.
class LineSink final : public EventSink {
 public:
  void item_changed(const ConnectionId&, const store::Item& item) override {
    lines.push_back("changed " + std::to_string(item.id));
  }
  void item_removed(const ConnectionId&, std::int64_t item_id,
                    const std::optional<Uuid>& node_id) override {
    lines.push_back("removed " + std::to_string(item_id) + (node_id ? " node" : ""));
  }
  void item_downloaded(const ConnectionId&, const store::Item& item) override {
    lines.push_back("downloaded " + std::to_string(item.id));
  }
  void transfer_progress(const ConnectionId&, const TransferProgress&) override {}
  void conflict_recorded(const ConnectionId&, const ConflictRow& row) override {
    lines.push_back("conflict " + row.original_path + " -> " + row.copy_path);
  }
  void problem(const ConnectionId& connection, ProblemKind kind,
               std::string_view message) override {
    // Kept from problem reports alone, which is enough to show that the connection given to the
    // delivery reaches the sink.
    seen_connection = connection;
    lines.push_back("problem " + std::string(fmt_problem_kind(kind)) + " " + std::string(message));
  }
  void space_added(const ConnectionId&, const SpaceNotice& space) override {
    lines.push_back("space added " + space.local_dir);
  }
  void space_removed(const ConnectionId&, const SpaceNotice&) override {
    lines.push_back("space removed");
  }
  void index_snippets(const ConnectionId&, std::span<const IndexSnippetEvent>) override {}
  void index_reset(const ConnectionId&, const Uuid&) override {}
  void status_changed(const ConnectionId&, const StatusSnapshot&) override {}

  std::vector<std::string> lines;
  ConnectionId seen_connection;
};

ItemChange changed(std::int64_t id) {
  store::Item item;
  item.id = id;
  return ItemChanged{item};
}

TEST(ItemChanges, EveryKindIsDeliveredInOrderAndTheListEmptied) {
  ItemChangeList list;
  store::Item item;
  item.id = 7;
  push_item_change(list, changed(1));
  push_item_change(list, ItemRemoved{Uuid{}, 2});
  // Without a node id the sink's line lacks the " node" ending, so the two removals show that the
  // optional id arrives both when set and when absent.
  push_item_change(list, ItemRemoved{std::nullopt, 3});
  push_item_change(list, ItemDownloaded{item});
  ConflictRow row;
  row.original_path = "a.txt";
  row.copy_path = "a (conflict).txt";
  push_item_change(list, ConflictKept{row});
  push_item_change(list, ProblemReport{ProblemKind::Preserved, "kept"});
  SpaceNotice space;
  space.local_dir = "Team folders/X";
  push_item_change(list, LocalSpaceAdded{space});
  push_item_change(list, LocalSpaceRemoved{});
  list.rescan = true;

  LineSink sink;
  ConnectionId connection{};
  // Sets this id apart from ConnectionId{}, so that the comparison below means something.
  connection.bytes[0] = 9;
  deliver_item_changes(list, connection, sink);

  const std::vector<std::string> expected = {"changed 1",
                                             "removed 2 node",
                                             "removed 3",
                                             "downloaded 7",
                                             "conflict a.txt -> a (conflict).txt",
                                             "problem Preserved kept",
                                             "space added Team folders/X",
                                             "space removed"};
  EXPECT_EQ(sink.lines, expected);
  EXPECT_EQ(sink.seen_connection, connection);
  EXPECT_TRUE(list.records.empty());
  EXPECT_TRUE(list.rescan) << "the rescan flag is the job's to pass on";
}

TEST(ItemChanges, TheCapDropsOnlyChangedAndRemovedRecords) {
  ItemChangeList list;
  // Pushes more than the cap: the surplus is dropped without an error and leaves its trace in the
  // overflow flag.
  for (int i = 0; i < 1500; ++i) push_item_change(list, changed(i));
  EXPECT_EQ(list.records.size(), kItemChangeCap);
  EXPECT_TRUE(list.overflow);

  push_item_change(list, ProblemReport{ProblemKind::Other, "still here"});
  // The one push of these four that is refused, because the list is already full. The problem, the
  // download and the space removal are appended past the cap, hence kItemChangeCap + 3 lines
  // below.
  push_item_change(list, ItemRemoved{std::nullopt, 5000});
  push_item_change(list, ItemDownloaded{});
  push_item_change(list, LocalSpaceRemoved{});

  LineSink sink;
  deliver_item_changes(list, ConnectionId{}, sink);
  ASSERT_EQ(sink.lines.size(), kItemChangeCap + 3);
  // The survivors are the oldest records, ids 0 up to the cap minus one: a full list turns new
  // records away and does not push old ones out.
  for (std::size_t i = 0; i < kItemChangeCap; ++i) {
    ASSERT_EQ(sink.lines[i], "changed " + std::to_string(i));
  }
  EXPECT_EQ(sink.lines[kItemChangeCap], "problem Other still here");
  // The id is 0 because the record was pushed with a default item.
  EXPECT_EQ(sink.lines[kItemChangeCap + 1], "downloaded 0");
  EXPECT_EQ(sink.lines[kItemChangeCap + 2], "space removed");
  EXPECT_FALSE(list.overflow);
}

TEST(ItemChanges, TheCapCountsRecordsOfEveryKind) {
  ItemChangeList list;
  // Problem reports are not dropped themselves, yet they use up room: after 1024 of them a single
  // changed record finds the list full, so the size stays 1024 and overflow is set.
  for (int i = 0; i < 1024; ++i) push_item_change(list, ProblemReport{ProblemKind::Other, "p"});
  push_item_change(list, changed(1));
  EXPECT_EQ(list.records.size(), 1024u);
  EXPECT_TRUE(list.overflow);
}

}  // namespace
}  // namespace zimbrel::core::events
