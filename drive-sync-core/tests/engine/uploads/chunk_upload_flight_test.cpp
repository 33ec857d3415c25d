// Chunks in flight: permits, slots, the bandwidth bucket, pausing and dropping the step.
#include "chunk_upload_fixture.hpp"

namespace zimbrel::core::engine {
namespace {

using namespace testing;

TEST_F(ChunkUploadTest, AtMostFourChunksOfACallAreInFlight) {
  std::vector<std::string> parts;
  for (int i = 0; i < 6; ++i) parts.push_back(part(i));
  make_file(parts);
  // Every body waits in the bucket until the clock moves: one sleeper per chunk in flight.
  shared_->scheduler->upload_bucket.rate = 100;
  // Six chunks are ready, but only four reach the bucket and sleep there; the other two wait for
  // permits.
  auto started = start(upload_missing_chunks(shared_, args()));
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 4; }));
  // The four in flight hold all the permits of this connection, yet only four of the shared slots.
  EXPECT_EQ(shared_->scheduler->upload_permits->available(), 0u);
  EXPECT_EQ(shared_->scheduler->slots->upload_pool->free_slots(), scheduler::kUploadSlots - 4);

  // The rate is lifted before the clock moves: the two chunks still waiting start after the jump,
  // and at the old rate they would sleep with nothing left to wake them.
  shared_->scheduler->upload_bucket.rate = 0;
  clock_->advance(std::chrono::hours(1));
  ASSERT_TRUE(eventually([&] { return started->done.load(); }));
  ASSERT_TRUE(started->result && *started->result);
  EXPECT_EQ(all_puts(), 6u);
  EXPECT_EQ(shared_->scheduler->slots->upload_pool->free_slots(), scheduler::kUploadSlots);
}

// Three connections with five chunks each could have twelve in flight by their own permits; the
// slots they share hold them to eight.
TEST_F(ChunkUploadTest, ThreeConnectionsShareEightSlots) {
  std::vector<std::shared_ptr<EngineShared>> records = {shared_, another_connection(0xC2),
                                                        another_connection(0xC3)};
  // Sized up front, because each running step keeps a pointer to its element and growing the
  // vector would move them.
  std::vector<common::ChunkedFile> files(3);
  std::vector<std::shared_ptr<Started>> steps;
  for (int c = 0; c < 3; ++c) {
    std::vector<std::string> parts;
    // Numbers 0 to 4, 10 to 14 and 20 to 24 give every connection its own content. All upload to
    // one server, so a shared chunk would upset the final count of 15.
    for (int i = 0; i < 5; ++i) parts.push_back(part(c * 10 + i));
    const std::string name = fmt::format("f{}.bin", c);
    const std::int64_t item = add_item(name);
    const auto path = write_file(name, joined(parts));
    files[c] = chunked(parts, path);
    auto transfer = store::start_transfer(*records[c]->activity, item, 0, files[c].meta.size);
    ASSERT_TRUE(transfer);
    // Each connection has a bucket of its own, so each has to be slowed down, and released again
    // below.
    records[c]->scheduler->upload_bucket.rate = 100;
    steps.push_back(start(upload_missing_chunks(
        records[c],
        {.item_id = item, .path = path, .file = &files[c], .transfer = std::move(*transfer)})));
  }
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == scheduler::kUploadSlots; }));
  EXPECT_EQ(shared_->scheduler->slots->upload_pool->free_slots(), 0u);

  for (auto& r : records) r->scheduler->upload_bucket.rate = 0;
  clock_->advance(std::chrono::hours(1));
  for (auto& s : steps) {
    ASSERT_TRUE(eventually([&] { return s->done.load(); }));
    ASSERT_TRUE(s->result && *s->result) << s->result->error().text();
  }
  EXPECT_EQ(all_puts(), 15u);
}

TEST_F(ChunkUploadTest, PausingWhileChunksWaitForPermitsCancelsTheFirstToGetThem) {
  std::vector<std::string> parts;
  for (int i = 0; i < 5; ++i) parts.push_back(part(i));
  make_file(parts);
  shared_->scheduler->upload_bucket.rate = 100;
  auto started = start(upload_missing_chunks(shared_, args()));
  // Four chunks now sleep in the bucket with the permits, and the fifth is still waiting for them.
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 4; }));
  // Paused before the clock moves, so that the fifth chunk finds the pause already set when the
  // first four give their permits back.
  shared_->scheduler->paused = scheduler::kPausedBySetting;
  shared_->scheduler->upload_bucket.rate = 0;
  clock_->advance(std::chrono::hours(1));
  ASSERT_TRUE(eventually([&] { return started->done.load(); }));
  ASSERT_TRUE(started->result && !*started->result);
  EXPECT_EQ(started->result->error().kind(), CoreError::Kind::Cancelled);
  // How many of the four that were already past their permits get through is left open; only the
  // fifth is certain not to be sent.
  EXPECT_LE(all_puts(), 4u);
  EXPECT_EQ(puts(parts[4]), 0u) << "the chunk that waited for its permits";
}

TEST_F(ChunkUploadTest, EachPieceIsReadOnlyAfterTheBucketAdmitsIt) {
  // Two full pieces and a rest of 1000 bytes make three pieces, so the body has to wait three
  // times.
  const std::string a = part(1, 2 * kBodyPieceBytes + 1000);
  make_file({a});
  shared_->scheduler->upload_bucket.rate = kBodyPieceBytes;  // one piece a second
  auto started = start(upload_missing_chunks(shared_, args()));
  for (std::uint64_t piece = 1; piece <= 2; ++piece) {
    ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));
    // While the body sleeps for piece 1 the count is 0, and for piece 2 it is one piece: the bytes
    // asked for are not counted until the bucket lets them through.
    EXPECT_EQ(transfer_->done.load(), (piece - 1) * kBodyPieceBytes) << "not read before";
    clock_->advance(std::chrono::seconds(1));
    ASSERT_TRUE(eventually([&] { return transfer_->done.load() == piece * kBodyPieceBytes; }));
  }
  // The short last piece waits for the bucket as well; a further second is more than enough for
  // it.
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));
  clock_->advance(std::chrono::seconds(1));
  ASSERT_TRUE(eventually([&] { return started->done.load(); }));
  ASSERT_TRUE(started->result && *started->result);
  EXPECT_EQ(transfer_->done.load(), a.size());
  EXPECT_EQ(shared_->scheduler->upload_bucket.moved.load(), a.size());
  EXPECT_EQ(server_.chunk(hex_of(a)), a);
}

TEST_F(ChunkUploadTest, ADroppedStepLeavesNoRequestPermitSlotOrFileBehind) {
  // Four chunks of three pieces each; the bucket lets one piece of each through, then holds
  // every body with its file open.
  std::vector<std::string> parts;
  for (int i = 0; i < 4; ++i) parts.push_back(part(i, 3 * kBodyPieceBytes));
  make_file(parts);
  shared_->scheduler->upload_bucket.rate = kBodyPieceBytes;
  auto started = start(upload_missing_chunks(shared_, args()));
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 4; }));
  // Four bodies share a rate of one piece a second, so four seconds let one piece of each through
  // and leave every body asleep for its second.
  clock_->advance(std::chrono::seconds(4));
  // Four sleepers were there before the clock moved too, so the open descriptors are needed to
  // tell that the bodies have got past their first piece.
  ASSERT_TRUE(
      eventually([&] { return clock_->sleepers() == 4 && open_descriptors(root_ / path_) == 4; }));
  EXPECT_EQ(transfer_->done.load(), 4 * kBodyPieceBytes);

  // Dropped in the middle of the bodies. What they held is looked at only once the step is done,
  // since letting go happens on the way out.
  cancel(*started);
  ASSERT_TRUE(eventually([&] { return started->done.load(); }));
  EXPECT_EQ(open_descriptors(root_ / path_), 0);
  EXPECT_EQ(clock_->sleepers(), 0u);
  EXPECT_EQ(shared_->scheduler->upload_permits->available(), scheduler::kUploadPermits);
  EXPECT_EQ(shared_->scheduler->slots->upload_pool->free_slots(), scheduler::kUploadSlots);
  // Each body had sent one piece of three at most, so the server has no whole request to record.
  EXPECT_EQ(all_puts(), 0u);
}

}  // namespace
}  // namespace zimbrel::core::engine
