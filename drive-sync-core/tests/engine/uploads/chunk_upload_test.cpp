// What is checked and sent, and how failures of the file and the server end the step.
#include "chunk_upload_fixture.hpp"

namespace zimbrel::core::engine {
namespace {

using namespace testing;

TEST_F(ChunkUploadTest, NothingToSendSendsNoRequestAndCompletesTheRow) {
  struct Case {
    const char* name;
    std::vector<std::string> parts;
    bool recorded;
  } cases[] = {
      {"empty file", {}, false},
      {"every chunk recorded locally", {part(1), part(2), part(1)}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both tables are cleared for each case: row_done expects a single transfer row, and chunks
    // recorded for one case must not count as known in the next.
    exec("DELETE FROM transfer_activity; DELETE FROM chunks_local");
    if (c.recorded) {
      for (const auto& p : c.parts) record_locally(p);
    }
    make_file(c.parts);
    ASSERT_TRUE(upload());
    // Not even a check goes out, as there is no hash to ask about.
    EXPECT_TRUE(server_.requests().empty());
    // With nothing sent, the step itself has to bring the row to its total: 0 of 0 for the empty
    // file, 3000 of 3000 for the three recorded parts.
    EXPECT_EQ(row_done(), static_cast<std::int64_t>(file_.meta.size));
    EXPECT_EQ(int_value("SELECT total FROM transfer_activity"), row_done());
    EXPECT_TRUE(sink_->progress().empty());
  }
}

TEST_F(ChunkUploadTest, SendsEachMissingChunkOnceAndReportsEveryOne) {
  const std::string a = part(1, 3000), b = part(2, 2000), c = part(3, 500);
  store_on_server(c, "c.bin");
  // The file is 3 x 3000 + 2000 + 500 = 11500 bytes, of which only one a and one b, 5000 bytes,
  // have to travel.
  make_file({a, b, a, c, a});

  ASSERT_TRUE(upload());

  // One request asks about each distinct hash once, in the order of first appearance. c is asked
  // about too, since this device has no record of it.
  EXPECT_EQ(checks(), (std::vector<std::vector<std::string>>{{hex_of(a), hex_of(b), hex_of(c)}}));
  EXPECT_EQ(puts(a), 1u);
  EXPECT_EQ(puts(b), 1u);
  EXPECT_EQ(puts(c), 0u);
  EXPECT_EQ(server_.chunk(hex_of(a)), a);
  EXPECT_EQ(server_.chunk(hex_of(b)), b);
  const auto progress = sink_->progress();
  // One report for each chunk sent; c and the repeats of a bring none.
  ASSERT_EQ(progress.size(), 2u);
  for (const auto& p : progress) {
    EXPECT_EQ(p.item_id, item_);
    EXPECT_EQ(p.total, a.size() + b.size()) << "a counted once";
    EXPECT_EQ(p.direction, 0);
  }
  // The two counts differ on purpose: progress ends at the 5000 bytes sent, while the row ends at
  // the full 11500, with the repeats and c included.
  EXPECT_EQ(progress.back().done, a.size() + b.size());
  EXPECT_EQ(row_done(), static_cast<std::int64_t>(file_.meta.size));
}

TEST_F(ChunkUploadTest, AsksInBatchesOfAThousandInFileOrder) {
  // The server claims to hold everything, so only the checks are sent.
  server_.add_fault({.method = "POST",
                     .path = "/chunks/check",
                     .times = ds::kAlways,
                     .fault = ds::Fault::raw(R"({"missing":[]})")});
  std::vector<std::string> parts;
  // Five digits make 2500 different contents, so no hash collapses into another and the batches
  // come to 1000, 1000 and 500.
  for (int i = 0; i < 2500; ++i) parts.push_back(fmt::format("{:05}", i));
  make_file(parts);

  ASSERT_TRUE(upload());

  const auto sent = checks();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].size(), 1000u);
  EXPECT_EQ(sent[1].size(), 1000u);
  EXPECT_EQ(sent[2].size(), 500u);
  std::vector<std::string> all;
  for (const auto& batch : sent) all.insert(all.end(), batch.begin(), batch.end());
  // The batches are joined before comparing, so the order is checked across their borders too.
  for (std::size_t i = 0; i < parts.size(); ++i) ASSERT_EQ(all[i], hex_of(parts[i])) << i;
  EXPECT_EQ(all_puts(), 0u);
}

TEST_F(ChunkUploadTest, ARecheckedHashIsAskedAboutThoughRecordedLocally) {
  const std::string a = part(1), b = part(2);
  record_locally(a);
  record_locally(b);
  make_file({a, b});

  // a is recorded and rechecked, so it is asked about; b is recorded only, so it is skipped; the
  // third hash has no chunk in the file and is left out of the request.
  ASSERT_TRUE(upload({hash(a), hash("not in the file")}));

  EXPECT_EQ(checks(), (std::vector<std::vector<std::string>>{{hex_of(a)}}));
  EXPECT_EQ(puts(a), 1u) << "the server lacked it after all";
  EXPECT_EQ(puts(b), 0u);
}

TEST_F(ChunkUploadTest, AMissingHashTheFileLacksIsIgnored) {
  const std::string a = part(1);
  const std::string stranger = hex_of("a chunk of some other file");
  server_.add_fault(
      {.method = "POST",
       .path = "/chunks/check",
       .fault = ds::Fault::raw(fmt::format(R"({{"missing":["{}","{}"]}})", stranger, hex_of(a)))});
  make_file({a});

  // The answer names the stranger first and a second. The stranger matches no chunk of the file,
  // so there is nothing to read for it, and a is still sent.
  ASSERT_TRUE(upload());
  EXPECT_EQ(all_puts(), 1u);
  EXPECT_EQ(puts(a), 1u);
}

TEST_F(ChunkUploadTest, AFailingPutEndsTheStepWithItsError) {
  const std::string a = part(1), b = part(2);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    CoreError::Kind kind;
    std::optional<ErrorCode> code;
    // An unavailable server is tried three times before the error is final; a body that does not
    // match its hash is sent once and not tried again.
    std::size_t puts_of_a;
  } cases[] = {
      {"503 three times",
       [&] {
         server_.add_fault({.method = "PUT",
                            .path = "/chunks/" + hex_of(a),
                            .times = ds::kAlways,
                            .fault = ds::Fault::error(503, "UNAVAILABLE")});
       },
       CoreError::Kind::Server, ErrorCode::Unavailable, 3},
      {"bytes no longer match the hash",
       [&] {
         // Same length, other bytes: the server's hash of the body differs.
         std::string other = a;
         // One flipped bit keeps the length, so the file reads to its end and the mismatch shows
         // only when the server hashes the body.
         other[10] ^= 1;
         std::ofstream(root_ / path_, std::ios::binary | std::ios::trunc) << other << b;
       },
       CoreError::Kind::FileChanged, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults and recorded requests carry over between cases, and both use the same a, so its count
    // would otherwise include the puts of the case before.
    server_.clear_faults();
    server_.clear_requests();
    // The file is chunked before the case changes it, so the step works from hashes of the old
    // bytes.
    make_file({a, b});
    c.arrange();
    auto failed = upload();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), c.kind) << failed.error().text();
    // Only the refusal by the server has a code to compare; for the changed file the kind is
    // enough.
    if (c.code) {
      EXPECT_EQ(failed.error().server_code(), *c.code);
    }
    EXPECT_EQ(puts(a), c.puts_of_a);
    EXPECT_FALSE(server_.chunk(hex_of(a)));
  }
}

// The body reads the file below the sync root without following a link, and fails with its
// own error: a shrunken file is FileChanged (retried, then final), others that of the read.
TEST_F(ChunkUploadTest, AFileChangedAfterChunkingFailsTheBodyWithItsOwnError) {
  const std::string a = part(1, 5000);
  const std::filesystem::path outside = dir_ / "outside.bin";
  // The file outside has the very bytes that were chunked. A body that followed the link would
  // send a valid chunk, so only refusing the link makes the upload fail.
  std::ofstream(outside, std::ios::binary) << a;
  struct Case {
    const char* name;
    std::function<void()> change;
    CoreError::Kind kind;
    // Failures the chunk gate has counted by the end: three for the truncated file, which is
    // retried, and none for the read errors, which are final at once.
    std::uint32_t gate_failures;
  } cases[] = {
      {"truncated", [&] { std::filesystem::resize_file(root_ / path_, 100); },
       CoreError::Kind::FileChanged, 3},
      {"made a link to a file outside the root",
       [&] {
         std::filesystem::remove(root_ / path_);
         std::filesystem::create_symlink(outside, root_ / path_);
       },
       CoreError::Kind::Io, 0},
      {"its folder made a link",
       [&] {
         // Here the link is a parent folder and the last part of the path is a regular file with
         // the right bytes, so checking the file alone for a link would not be enough.
         std::filesystem::rename(root_ / "Personal", root_ / "Moved");
         std::filesystem::create_directories(dir_ / "elsewhere");
         std::filesystem::copy_file(root_ / "Moved" / "a.bin", dir_ / "elsewhere" / "a.bin");
         std::filesystem::create_directory_symlink(dir_ / "elsewhere", root_ / "Personal");
       },
       CoreError::Kind::Io, 0},
      {"removed", [&] { std::filesystem::remove(root_ / path_); }, CoreError::Kind::Io, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what the case before left behind. Where Personal is a link, remove_all takes away the
    // link and not the folder it points to, which is removed on its own below.
    std::filesystem::remove_all(root_ / "Personal");
    std::filesystem::remove_all(root_ / "Moved");
    std::filesystem::remove_all(dir_ / "elsewhere");
    exec("DELETE FROM transfer_activity");
    make_file({a});
    // Comes after make_file, so the chunk list describes the file as it was before the change.
    c.change();
    auto failed = upload();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), c.kind) << failed.error().text();
    EXPECT_EQ(shared_->remote->chunk_gate().state().failures, c.gate_failures);
    EXPECT_EQ(all_puts(), 0u) << "no body was complete";
    EXPECT_FALSE(server_.chunk(hex_of(a)));
    // The gate belongs to the connection and outlives the case; without the reset the three
    // failures of the truncated file would show up in the next one.
    remote::backoff_reset(shared_->remote->chunk_gate());
  }
}

TEST_F(ChunkUploadTest, AClearedTransferEndsAsCancelledNotAsANetworkFailure) {
  const std::string a = part(1);
  make_file({a});
  // Cleared before the step starts, so it has to notice before its first request.
  transfer_->live = false;
  auto before = upload();
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().kind(), CoreError::Kind::Cancelled);
  EXPECT_TRUE(server_.requests().empty()) << "not even the check";

  // Cleared while the body waits for the bandwidth bucket.
  transfer_ = start_transfer(item_, file_.meta.size);
  shared_->scheduler->upload_bucket.rate = 100;
  auto started = start(upload_missing_chunks(shared_, args()));
  ASSERT_TRUE(eventually([&] { return clock_->sleepers() == 1; }));
  // Cleared while the body sleeps and before the clock moves, so that the body finds it out on
  // waking, in the middle of a request.
  transfer_->live = false;
  clock_->advance(std::chrono::hours(1));
  ASSERT_TRUE(eventually([&] { return started->done.load(); }));
  ASSERT_TRUE(started->result && !*started->result);
  EXPECT_EQ(started->result->error().kind(), CoreError::Kind::Cancelled);
  // Ending a body early could pass for a broken connection; the gate counting nothing shows that
  // it was neither retried nor held against the server.
  EXPECT_EQ(shared_->remote->chunk_gate().state().failures, 0u) << "final at once";
  EXPECT_EQ(all_puts(), 0u);
}

TEST_F(ChunkUploadTest, APausedConnectionEndsTheChunkOnceItHasItsPermits) {
  const std::string a = part(1);
  make_file({a});
  // Paused before the step begins. The pause is looked at for each chunk after it has its permits,
  // so the check still goes out and only the put is held back.
  shared_->scheduler->paused = scheduler::kPausedBySetting;
  auto paused = upload();
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().kind(), CoreError::Kind::Cancelled);
  EXPECT_EQ(checks().size(), 1u);
  EXPECT_EQ(all_puts(), 0u);
  // The chunk had taken its permits by the time it was cancelled, so they have to be back, or
  // later uploads would wait for them.
  EXPECT_EQ(shared_->scheduler->upload_permits->available(), scheduler::kUploadPermits);
}

}  // namespace
}  // namespace zimbrel::core::engine
