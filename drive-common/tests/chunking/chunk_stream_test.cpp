#include "chunking/chunk_stream.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "chunk_test_support.hpp"

namespace zimbrel::common {
namespace {

using test::chunk_in_memory;
using test::PieceReader;
using test::random_bytes;
using test::read_all;
using test::test_data;

std::vector<ChunkRecord> stream(PieceReader reader, const ChunkParams& params) {
  std::vector<ChunkRecord> chunks;
  const auto done = chunk_stream(std::ref(reader), params, chunks);
  EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().text());
  return chunks;
}

// The chunks of `input` read in pieces of `sizes`; the call must have read and hashed it all.
std::vector<ChunkRecord> stream_all(std::span<const std::uint8_t> input, const ChunkParams& params,
                                    const std::vector<std::size_t>& sizes,
                                    const ChunkStreamOptions& options) {
  std::vector<ChunkRecord> chunks;
  PieceReader reader{.data = input, .sizes = sizes};
  const auto done = chunk_stream(std::ref(reader), params, chunks, options);
  EXPECT_TRUE(done.has_value()) << (done ? "" : done.error().text());
  if (done) {
    EXPECT_EQ(done->bytes, input.size());
    EXPECT_EQ(done->hash, blake3_of(input));
  }
  return chunks;
}

TEST(ChunkStream, ChunksDoNotDependOnReadSizes) {
  const ChunkParams small{64, 256, 1024};
  const ChunkParams picture_params{4096, 16384, 65535};
  const auto random = random_bytes(300'000, 5);
  const auto picture = read_all(test_data("SekienAkashita.jpg"));
  struct Case {
    std::string name;
    std::vector<std::size_t> sizes;
  } reads[] = {
      {"whole buffer", {SIZE_MAX}},
      {"one byte", {1}},
      {"odd sizes", {7, 1000, 3, 65537, 2}},
      {"interrupted", {0, 4096, 0, 0, 511}},
      {"page sized", {4096}},
  };
  struct Input {
    std::span<const std::uint8_t> data;
    ChunkParams params;
  } inputs[] = {
      {random, small},
      {picture, picture_params},
      {std::span(random).first(1024), small},  // exactly chunk_max
      {std::span(random).first(1025), small},
      {std::span(random).first(65), small},
  };
  for (const auto& in : inputs) {
    const auto expected = chunk_in_memory(in.data, in.params);
    for (const auto& r : reads) {
      SCOPED_TRACE(r.name + " over " + std::to_string(in.data.size()) + " bytes");
      EXPECT_EQ(stream(PieceReader{.data = in.data, .sizes = r.sizes}, in.params), expected);
    }
  }
}

// Inputs over 1 MiB are hashed on two more threads while the next buffer is read: the
// chunks, their hashes and the whole hash stay those of the input held in memory.
TEST(ChunkStream, ALongInputAcrossSeveralBuffers) {
  const auto data = random_bytes(11'000'000, 9);
  struct Case {
    std::string name;
    std::size_t size;
    ChunkParams params;
    std::vector<std::size_t> reads;
  } cases[] = {
      {"whole reads", data.size(), {4096, 16384, 65536}, {SIZE_MAX}},
      {"odd reads", data.size(), {4096, 16384, 65536}, {7, 1'000'003, 65537, 2}},
      {"large chunks", data.size(), {262144, 1048576, 4194304}, {SIZE_MAX}},
      {"one buffer just over the thread limit", 1'100'000, {64, 256, 1024}, {SIZE_MAX}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto input = std::span(data).first(c.size);
    std::vector<ChunkRecord> chunks;
    PieceReader reader{.data = input, .sizes = c.reads};
    const auto done = chunk_stream(std::ref(reader), c.params, chunks);
    ASSERT_TRUE(done.has_value()) << done.error().text();
    EXPECT_EQ(done->bytes, input.size());
    EXPECT_EQ(done->hash, blake3_of(input));
    EXPECT_EQ(chunks, chunk_in_memory(input, c.params));
  }
}

// Within chunk_max of a buffer's end, a cut is taken from the bytes the buffer holds when it
// finds one, and left to the next read when not: either way the cuts are those of the input
// held whole, wherever the buffer ends fall against the chunks, the sizes and the masks.
TEST(ChunkStream, CutsNearABufferEndAreThoseOfTheWholeInput) {
  // Random bytes with long runs of zeros, where no cut is found and chunks run to chunk_max.
  auto sparse = random_bytes(13'000'000, 21);
  for (std::size_t at = 1'000'000; at + 2'500'000 < sparse.size(); at += 3'700'000) {
    std::fill_n(sparse.begin() + static_cast<std::ptrdiff_t>(at), 2'500'000, 0);
  }
  struct Case {
    std::string name;
    std::vector<std::uint8_t> data;
    ChunkParams params;
  } cases[] = {
      {"small chunks", random_bytes(13'000'000, 17), {4096, 16384, 65536}},
      {"a small minimum under a large average",
       random_bytes(13'000'000, 18),
       {64, 1048576, 4194304}},
      {"the upload sizes", random_bytes(13'000'000, 19), {262144, 1048576, 4194304}},
      {"runs of zeros", std::move(sparse), {65536, 262144, 1048576}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stream(PieceReader{.data = c.data, .sizes = {999'983}}, c.params),
              chunk_in_memory(c.data, c.params));
  }
}

TEST(ChunkStream, EmptyInputGivesNoChunk) {
  EXPECT_TRUE(stream(PieceReader{.data = {}, .sizes = {SIZE_MAX}}, {64, 256, 1024}).empty());
}

// An error in a later buffer comes while the side threads hash the current one.
TEST(ChunkStream, AReadErrorEndsTheCall) {
  const auto data = random_bytes(11'000'000, 3);
  struct Case {
    std::string name;
    std::size_t size;
    std::size_t fail_pos;
  } cases[] = {
      {"the first read", 10'000, 0},
      {"the first buffer", 10'000, 4500},
      {"a later buffer", data.size(), 9'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PieceReader reader{.data = std::span(data).first(c.size),
                       .sizes = {1500},
                       .fail_errno = EIO,
                       .fail_pos = c.fail_pos};
    std::vector<ChunkRecord> chunks;
    const auto done = chunk_stream(std::ref(reader), {64, 256, 1024}, chunks);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().os_error, EIO);
  }
}

// Runs chunk_stream over `input` in a child process with room for `room` more bytes of address
// space, and answers the errno it failed with (102 for none), 0 when it succeeded, 101 when it
// failed before `read_first` bytes were read, or -1 when the child did not exit.
int chunk_errno_with_room(std::span<const std::uint8_t> input, std::uint64_t hint, std::size_t room,
                          std::size_t read_first) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    char statm[64] = {};
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::read(fd, statm, sizeof statm - 1) <= 0) ::_exit(100);
    ::close(fd);
    const auto used =
        std::strtoull(statm, nullptr, 10) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    PieceReader reader{.data = input, .sizes = {SIZE_MAX}};
    std::vector<ChunkRecord> chunks;
    const rlimit limit{used + room, used + room};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(100);
    const auto done =
        chunk_stream(std::ref(reader), {4096, 16384, 65536}, chunks, {.size_hint = hint});
    if (!done && reader.pos < read_first) ::_exit(101);
    ::_exit(done ? 0 : done.error().os_error.value_or(102));
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Without room for a buffer the call ends with ENOMEM, whichever buffer it was. Side threads
// find no room for their stacks here either, and their jobs run on the caller's.
TEST(ChunkStream, NoRoomForABufferIsENOMEM) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator does not survive a bound on the address space";
#endif
  const auto data = random_bytes(11'000'000, 23);
  const std::size_t buffer = 65536 + (std::size_t{4} << 20);  // chunk_max + 4 MiB
  const std::size_t heap = std::size_t{1} << 20;              // the small allocations
  constexpr auto no_hint = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string name;
    std::size_t size;
    std::uint64_t hint;
    std::size_t room;
    std::size_t read_first;
    int result;
  } cases[] = {
      {"the first buffer", 300'000, no_hint, heap, 0, ENOMEM},
      {"the first buffer grown after a small hint", 300'000, 1000, heap, 1000, ENOMEM},
      {"the second buffer", data.size(), no_hint, buffer + heap, buffer, ENOMEM},
      {"room for both", data.size(), no_hint, 2 * buffer + heap, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chunk_errno_with_room(std::span(data).first(c.size), c.hint, c.room, c.read_first),
              c.result);
  }
}

// A hint sizes the first buffer only: an input longer than it grows the buffer with the bytes
// read kept, a shorter one ends at its read of 0. Past the chunk limit the chunk list stops where
// it was, a start of the full list. Either way every byte is read and hashed.
TEST(ChunkStream, AHintOrAChunkLimitLeavesEveryByteHashed) {
  const auto data = random_bytes(11'000'000, 11);
  const ChunkParams params{4096, 16384, 65536};
  enum class Listed { kAll, kSome, kNone };
  struct Case {
    std::string name;
    std::size_t size;
    ChunkStreamOptions options;
    Listed listed;
  } cases[] = {
      {"a hint of 0", 300'000, {.size_hint = 0}, Listed::kAll},
      {"a hint under the size", 300'000, {.size_hint = 1000}, Listed::kAll},
      {"a hint one under the size", 300'000, {.size_hint = 299'999}, Listed::kAll},
      {"the size", 300'000, {.size_hint = 300'000}, Listed::kAll},
      {"a hint over the size", 300'000, {.size_hint = 5'000'000}, Listed::kAll},
      {"a long input with a small hint", data.size(), {.size_hint = 1000}, Listed::kAll},
      {"over the limit in the first read", 10'000, {.chunk_limit = 5'000}, Listed::kNone},
      {"a one-chunk input over the limit", 3'000, {.chunk_limit = 2'999}, Listed::kNone},
      {"over the limit in a later buffer", data.size(), {.chunk_limit = 6'000'000}, Listed::kSome},
  };
  const std::vector<std::vector<std::size_t>> reads = {{SIZE_MAX}, {7, 1'000'003, 65537, 2}};
  for (const auto& c : cases) {
    const auto input = std::span(data).first(c.size);
    const auto all = chunk_in_memory(input, params);
    for (const auto& sizes : reads) {
      SCOPED_TRACE(c.name + ", reads of " + std::to_string(sizes.front()));
      const auto chunks = stream_all(input, params, sizes, c.options);
      if (c.listed == Listed::kAll) {
        EXPECT_EQ(chunks, all);
        continue;
      }
      ASSERT_LT(chunks.size(), all.size());
      EXPECT_EQ(chunks, std::vector(all.begin(), all.begin() + std::ssize(chunks)));
      EXPECT_EQ(chunks.empty(), c.listed == Listed::kNone);
    }
  }
}

}  // namespace
}  // namespace zimbrel::common
