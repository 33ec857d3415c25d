/*
 * Checks how queued chunks become a file in the temp folder: their order, the whole-file hash, the
 * modification time, holes for zeros, and what is left after a failure. The tests queue the chunks
 * in a channel, close it and run the assembler on the same thread, except the one that watches the
 * channel from the sender's side. Failures come from replaced write, fsync and close calls,
 * because a full disk is hard to produce for real.
 */
#include "engine/downloads/download_assembly.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "chunking/content_hash.hpp"
#include "file_helpers.hpp"
#include "temp_dir.hpp"

namespace zimbrel::core::testing {
namespace {

namespace fs = std::filesystem;
using engine::ChunkPieces;

// Hashes the joined bytes of the file, so the expected value does not depend on how a test splits
// them into chunks and pieces.
wire::ContentHash assembly_hash_of(std::string_view bytes) {
  common::Blake3Hasher h;
  h.update(bytes);
  return h.finish();
}

class AssemblyTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root_); }

  // Queues `chunks` (the queue holds them all) and closes before the assembler starts, so one
  // that stops early cannot refuse the rest; runs it and returns its result.
  Result<void> assemble(const std::vector<ChunkPieces>& chunks, const wire::ContentHash& expected,
                        Micros mtime, const engine::AssemblyCalls& calls = {}) {
    // The extra slot keeps the capacity above zero for a file without chunks.
    auto [tx, rx] = common::make_channel<ChunkPieces>(chunks.size() + 1);
    for (const auto& c : chunks) EXPECT_EQ(tx.try_send(c), common::TrySend::Sent);
    { common::Sender<ChunkPieces> gone(std::move(tx)); }
    return engine::assemble_download(root_, temp_, expected, mtime, std::move(rx), calls);
  }

  fs::path abs() const { return root_ / temp_; }

  zimbrel::testing::TempDir dir_;
  fs::path root_ = dir_ / "root";
  // Relative to root_. SetUp() creates only root_, so in tests that do not write here first the
  // assembler has to create the folders itself.
  fs::path temp_ = fs::path(".zimbrel") / "tmp" / "42";
};

// Times are in microseconds and the nanosecond part must not be negative, so seconds round down.
// -1 becomes second -1 plus 999,999,000 ns. -1,500,001 becomes second -2 plus 499,999,000 ns,
// where plain division would give -1 and a negative rest.
TEST_F(AssemblyTest, ChunksAreWrittenInOrderWithTheModificationTimeByTheFloorRule) {
  struct Case {
    const char* what;
    std::vector<ChunkPieces> chunks;
    Micros mtime;
    std::int64_t seconds;
    long nanos;
  } cases[] = {
      {"pieces of several chunks",
       {{"ab", "c"}, {"defg"}, {"h"}},
       1'700'000'000'123'456,
       1'700'000'000,
       123'456'000},
      {"empty file", {}, 0, 0, 0},
      {"one microsecond before 1970", {{"x"}}, -1, -1, 999'999'000},
      {"well before 1970", {{"x"}}, -1'500'001, -2, 499'999'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string whole;
    for (const auto& chunk : c.chunks) {
      for (const auto& piece : chunk) whole += piece;
    }
    // Longer than any of the new contents, so a file that is not emptied first would keep a tail
    // of the old text and fail the comparison.
    write_file(abs(), "a much longer leftover of an earlier attempt");
    auto done = assemble(c.chunks, assembly_hash_of(whole), c.mtime);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(read_file(abs()), whole);
    struct stat st {};
    ASSERT_EQ(::stat(abs().c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, c.seconds);
    EXPECT_EQ(st.st_mtim.tv_nsec, c.nanos);
  }
}

// Chunks of zeros are left as holes: a sparse file arrives sparse, with every byte and its length.
TEST_F(AssemblyTest, ChunksOfZerosBecomeHoles) {
  // 8 MiB. Each case holds two of these, 16 MiB in all, far above the limit checked at the end.
  const std::string zeros(std::size_t{8} << 20, '\0');
  struct Case {
    const char* what;
    std::vector<ChunkPieces> chunks;
  } cases[] = {
      {"zeros between data", {{"head"}, {zeros}, {zeros}, {"tail"}}},
      {"zeros at the end", {{"head"}, {zeros, zeros}}},
      {"zeros only", {{zeros}, {zeros}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string whole;
    for (const auto& chunk : c.chunks) {
      for (const auto& piece : chunk) whole += piece;
    }
    auto done = assemble(c.chunks, assembly_hash_of(whole), 0);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(read_file(abs()), whole);
    struct stat st {};
    ASSERT_EQ(::stat(abs().c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), whole.size());
    // Two data blocks at most, whatever the block size; 16 MiB of zeros written would take more.
    EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, std::uint64_t{1} << 20);
  }
}

// The assembler reports the mismatch but does not delete the file. What happens to the content is
// up to the caller.
TEST_F(AssemblyTest, AWrongWholeFileHashFailsAndLeavesTheFileForTheCaller) {
  auto done = assemble({{"abc"}}, assembly_hash_of("abd"), 0);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "content hash mismatch for assembled file");
  EXPECT_EQ(read_file(abs()), "abc");
}

// A full disk must not stay full because of the download: the file goes. After another write
// failure it stays for the next attempt to reuse.
TEST_F(AssemblyTest, AWriteFailureDeletesTheFileOnlyWhenTheDiskIsFull) {
  struct Case {
    const char* what;
    int err;
    bool kept;
  } cases[] = {{"no space", ENOSPC, false}, {"quota", EDQUOT, false}, {"i/o error", EIO, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int calls = 0;
    engine::AssemblyWrite write = [&](int fd, const void* data, std::size_t n) -> ssize_t {
      // The first write succeeds and the second fails, so a kept file holds exactly "first". This
      // relies on each of these small chunks being written by its own call.
      if (++calls == 2) {
        errno = c.err;
        return -1;
      }
      return ::write(fd, data, n);
    };
    auto done = assemble({{"first"}, {"second"}, {"third"}}, assembly_hash_of("firstsecondthird"),
                         0, {.write = write});
    ASSERT_FALSE(done);
    ASSERT_TRUE(done.error().io_error());
    EXPECT_EQ(done.error().io_error()->os_error, c.err);
    EXPECT_EQ(entry_exists(abs()), c.kept);
    if (c.kept) {
      EXPECT_EQ(read_file(abs()), "first");
    }
  }
}

// A full disk may only show when the written data is flushed or the file closed.
TEST_F(AssemblyTest, AFullDiskReportedByTheFlushOrTheCloseDeletesTheFileToo) {
  const auto failing = [](int err, bool closes) {
    return [err, closes](int fd) {
      // The replacement for close still closes the descriptor, so none leaks from the test. errno
      // is set afterwards because the real close may change it.
      if (closes) ::close(fd);
      errno = err;
      return -1;
    };
  };
  struct Case {
    const char* what;
    // Each case replaces one call and leaves the others unset, which makes the assembler use the
    // real ones.
    engine::AssemblyCalls calls;
    int err;
    bool kept;
  } cases[] = {
      {"fsync: no space", {.fsync = failing(ENOSPC, false)}, ENOSPC, false},
      {"fsync: quota", {.fsync = failing(EDQUOT, false)}, EDQUOT, false},
      {"close: no space", {.close = failing(ENOSPC, true)}, ENOSPC, false},
      {"close: quota", {.close = failing(EDQUOT, true)}, EDQUOT, false},
      {"fsync: i/o error", {.fsync = failing(EIO, false)}, EIO, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto done = assemble({{"all"}, {"of it"}}, assembly_hash_of("allof it"), 0, c.calls);
    ASSERT_FALSE(done);
    ASSERT_TRUE(done.error().io_error());
    EXPECT_EQ(done.error().io_error()->os_error, c.err);
    EXPECT_EQ(entry_exists(abs()), c.kept);
  }
}

// The sender stays open here, unlike in assemble(), so the test can see the channel from its side.
// The assembler runs on its own thread because it may be waiting before the first chunk is sent.
TEST_F(AssemblyTest, AnAssemblerThatStoppedClosesTheChannelToItsSender) {
  auto [tx, rx] = common::make_channel<ChunkPieces>(4);
  engine::AssemblyWrite failing = [](int, const void*, std::size_t) -> ssize_t {
    errno = EIO;
    return -1;
  };
  auto job = std::async(std::launch::async, [&, rx = std::move(rx)]() mutable {
    return engine::assemble_download(root_, temp_, assembly_hash_of(""), 0, std::move(rx),
                                     {.write = failing});
  });
  ASSERT_EQ(tx.try_send({"x"}), common::TrySend::Sent);
  // get() waits until the assembler has returned and given up its receiver. Only then is the
  // result of the next send certain. The hash passed in does not matter, as the write fails first.
  EXPECT_FALSE(job.get());
  EXPECT_EQ(tx.try_send({"y"}), common::TrySend::Closed);
}

// Opening the path through the link would overwrite "outside". The link itself must go, and a new
// regular file takes its place.
TEST_F(AssemblyTest, ALinkInPlaceOfTheTempFileIsReplacedNotWrittenThrough) {
  write_file(dir_ / "outside", "precious");
  fs::create_directories(abs().parent_path());
  fs::create_symlink(dir_ / "outside", abs());
  auto done = assemble({{"new"}}, assembly_hash_of("new"), 0);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(read_file(dir_ / "outside"), "precious");
  // symlink_status looks at the entry itself, whereas status would follow a link and report a
  // regular file in either case.
  EXPECT_EQ(fs::symlink_status(abs()).type(), fs::file_type::regular);
  EXPECT_EQ(read_file(abs()), "new");
}

}  // namespace
}  // namespace zimbrel::core::testing
