// What a content row remembers of the requests it sent: kept in order, capped, guarded by the
// row's key, and a stored value that cannot be read tells nothing.
#include "store/upload_sent.hpp"

#include <gtest/gtest.h>

#include "state_db_test.hpp"
#include "store/upload_queue.hpp"

namespace zimbrel::core::store {
namespace {

SentCommit sent_of(std::uint8_t key, std::uint8_t hash, Micros at) {
  SentCommit s;
  s.key.bytes.fill(key);
  s.content_hash.fill(hash);
  s.modified_at = at;
  return s;
}

class UploadSentTest : public zimbrel::testing::CurrentDbTest {
 protected:
  // Queues the item again on each call, so a second call finds the same row but gives it a fresh
  // key. only_key reads the key without that side effect.
  QueueUploadRow row() {
    Uuid space;
    space.bytes.fill(0xA1);
    EXPECT_TRUE(enqueue_upload(conn(), 7, UploadOp::Content, space, std::nullopt, std::nullopt));
    auto found = next_upload_row(conn(), MAX_MICROS, 0);
    EXPECT_TRUE(found && *found);
    return found && *found ? **found : QueueUploadRow{};
  }
  Uuid only_key() {
    auto found = next_upload_row(conn(), MAX_MICROS, 0);
    EXPECT_TRUE(found && *found);
    return found && *found ? (*found)->idem_key : Uuid{};
  }
  std::vector<SentCommit> sent(std::int64_t id) {
    auto got = load_sent_commits(conn(), id);
    EXPECT_TRUE(got) << got.error().text();
    return got ? *got : std::vector<SentCommit>{};
  }
};

TEST_F(UploadSentTest, RequestsAreKeptInOrderAndOnlyTheNewestStay) {
  const QueueUploadRow r = row();
  EXPECT_TRUE(sent(r.id).empty());
  std::vector<SentCommit> expected;
  // Two more than the cap are recorded, so commits 1 and 2 must drop out and the rest stay in
  // order.
  for (std::uint8_t n = 1; n <= kMaxSentCommits + 2; ++n) {
    // Times of both signs survive the stored form.
    const SentCommit s = sent_of(n, n, (n % 2 ? -1 : 1) * (1'700'000'000'000'000 + n));
    ASSERT_EQ(record_sent_commit(conn(), r.id, r.idem_key, s), true);
    expected.push_back(s);
  }
  expected.erase(expected.begin(), expected.end() - kMaxSentCommits);
  EXPECT_EQ(sent(r.id), expected);
}

TEST_F(UploadSentTest, WritesNeedTheRowsKeyAndAQueuedAgainRowKeepsWhatItSent) {
  const QueueUploadRow r = row();
  Uuid other;
  other.bytes.fill(0x42);
  // A wrong key is answered with false rather than an error, and nothing is stored.
  EXPECT_EQ(record_sent_commit(conn(), r.id, other, sent_of(1, 1, 1)), false);
  EXPECT_EQ(replace_upload_key(conn(), r.id, other, other), false);
  EXPECT_TRUE(sent(r.id).empty());

  ASSERT_EQ(record_sent_commit(conn(), r.id, r.idem_key, sent_of(1, 1, 1)), true);
  // Replacing the key hands the right to write over to the new one but keeps the list. Commit 2
  // still comes with the old key and is refused, commit 3 lands, which leaves 1 and 3.
  ASSERT_EQ(replace_upload_key(conn(), r.id, r.idem_key, other), true);
  EXPECT_EQ(only_key(), other);
  EXPECT_EQ(record_sent_commit(conn(), r.id, r.idem_key, sent_of(2, 2, 2)), false);
  ASSERT_EQ(record_sent_commit(conn(), r.id, other, sent_of(3, 3, 3)), true);
  // A scan queuing the row again gives it a fresh key; what it sent stays known.
  const QueueUploadRow again = row();
  EXPECT_EQ(again.id, r.id);
  EXPECT_EQ(sent(r.id), (std::vector<SentCommit>{sent_of(1, 1, 1), sent_of(3, 3, 3)}));
  // A row id that doesn't exist gives an empty list, the same as a row that has sent nothing.
  EXPECT_TRUE(load_sent_commits(conn(), r.id + 100)->empty());
}

TEST_F(UploadSentTest, AValueOfAnotherLengthTellsNothing) {
  const QueueUploadRow r = row();
  // Two bytes are too short for even one commit, whose key alone takes 16.
  ASSERT_TRUE(conn().execute_batch("UPDATE queue_upload SET sent_commits = x'0102'"));
  EXPECT_TRUE(sent(r.id).empty());
  // Recording replaces the unreadable value instead of appending to it; otherwise the list would
  // stay unreadable after this write too.
  ASSERT_EQ(record_sent_commit(conn(), r.id, r.idem_key, sent_of(1, 1, 1)), true);
  EXPECT_EQ(sent(r.id), std::vector<SentCommit>{sent_of(1, 1, 1)});
}

}  // namespace
}  // namespace zimbrel::core::store
