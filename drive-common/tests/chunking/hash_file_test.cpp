/*
 * Checks hash_file and Blake3Hasher against the value of test::b3sum_hex, on a stored picture and
 * on generated files. The HashFile tests open a descriptor and move it into hash_file, which reads
 * from the current position to the end and returns the byte count together with the hash. A stop
 * or a failed read comes back as an error holding an errno value.
 */
#include "chunking/hash_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "chunk_test_support.hpp"
#include "temp_dir.hpp"

namespace zimbrel::common {
namespace {

UniqueFd open_read(const std::filesystem::path& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

TEST(HashFile, PictureHashEqualsB3sum) {
  const auto picture = test::test_data("SekienAkashita.jpg");
  const auto hashed = hash_file(open_read(picture));
  ASSERT_TRUE(hashed.has_value());
  // The fixed size and hash pin the picture itself: if the file were swapped, hash_file and
  // b3sum_hex would still agree with each other.
  EXPECT_EQ(hashed->bytes, 109466u);
  EXPECT_EQ(content_hash_hex(hashed->hash),
            "dba425aa7292ef1209841ab3855a93d4dfa6855658a347f85c502f2c2208cf0f");
  EXPECT_EQ(content_hash_hex(hashed->hash), test::b3sum_hex(picture));
}

// Sizes around the BLAKE3 chunk (1024) and the read size, checked against b3sum.
TEST(HashFile, GeneratedFilesHashEqualsB3sum) {
  zimbrel::testing::TempDir dir;
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{1023}, std::size_t{1024}, std::size_t{1025},
        kHashReadSize - 1, kHashReadSize, kHashReadSize + 1, 3 * kHashReadSize + 4097}) {
    SCOPED_TRACE(size);
    const auto path = dir / ("f" + std::to_string(size));
    // Size 0 must succeed with 0 bytes, so an empty file is no error.
    test::write_all(path, test::random_bytes(size, size));
    const auto hashed = hash_file(open_read(path));
    ASSERT_TRUE(hashed.has_value());
    EXPECT_EQ(hashed->bytes, size);
    EXPECT_EQ(content_hash_hex(hashed->hash), test::b3sum_hex(path));
  }
}

// Piece boundaries never change the hash: the picture fed in uneven pieces hashes as b3sum says.
TEST(Blake3Hasher, PiecesOfAnySizeHashAsTheWhole) {
  const auto picture = test::test_data("SekienAkashita.jpg");
  std::string bytes;
  {
    auto fd = open_read(picture);
    char buf[4096];
    // The loop ends on 0 at the end of the file or on -1. Only `n` bytes are appended because the
    // last read may be short.
    for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;) bytes.append(buf, n);
  }
  for (std::size_t piece :
       {std::size_t{1}, std::size_t{1000}, std::size_t{1025}, std::size_t{65536}, bytes.size()}) {
    SCOPED_TRACE(piece);
    Blake3Hasher hasher;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      // substr cuts the last piece to what is left: 109466 bytes in pieces of 1000 end with one of
      // 466.
      hasher.update(std::string_view(bytes).substr(at, piece));
    }
    EXPECT_EQ(content_hash_hex(hasher.finish()), test::b3sum_hex(picture));
  }
  // A hasher that was never fed must agree with the hash of empty input.
  EXPECT_EQ(Blake3Hasher().finish(), blake3_of({}));
}

TEST(HashFile, StartsAtTheCurrentPositionAndClosesTheFile) {
  zimbrel::testing::TempDir dir;
  const auto path = dir / "f";
  const auto bytes = test::random_bytes(5000, 11);
  test::write_all(path, bytes);
  UniqueFd fd = open_read(path);
  // The number is kept because `fd` gives up the descriptor when it is moved.
  const int raw = fd.get();
  ASSERT_EQ(::lseek(raw, 1000, SEEK_SET), 1000);
  const auto hashed = hash_file(std::move(fd));
  ASSERT_TRUE(hashed.has_value());
  EXPECT_EQ(hashed->bytes, 4000u);
  EXPECT_EQ(hashed->hash, blake3_of(std::span(bytes).subspan(1000)));
  // F_GETFD fails with EBADF when the number is not open, which proves the close. Opening another
  // file before this check could reuse the number and hide it.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

// Asked before every read but the first: a stop ends the hash there, the rest unread.
TEST(HashFile, AStopEndsTheHashBeforeItsNextRead) {
  zimbrel::testing::TempDir dir;
  const auto path = dir / "f";
  // Three full reads, one of a single byte and one that finds the end make five. With no question
  // before the first, a hash that is never stopped asks 4 times.
  const auto bytes = test::random_bytes(3 * kHashReadSize + 1, 12);
  test::write_all(path, bytes);
  const struct {
    const char* name;
    int stop_at;  // the question that answers true; 0: none does
    int asked;
  } cases[] = {{"at once", 1, 1}, {"after two reads", 2, 2}, {"never", 0, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    UniqueFd fd = open_read(path);
    const int raw = fd.get();
    const auto hashed = hash_file(std::move(fd), [&] { return ++asked == c.stop_at; });
    EXPECT_EQ(asked, c.asked);
    if (c.stop_at == 0) {
      ASSERT_TRUE(hashed.has_value());
      EXPECT_EQ(hashed->hash, blake3_of(bytes));
    } else {
      ASSERT_FALSE(hashed.has_value());
      EXPECT_EQ(hashed.error().os_error, ECANCELED);
    }
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1) << "closed in every case";
  }
}

TEST(HashFile, AReadErrorIsReturned) {
  zimbrel::testing::TempDir dir;
  // A directory can be opened read-only, so the failure comes from the read and not from the open.
  const auto hashed = hash_file(UniqueFd(::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC)));
  ASSERT_FALSE(hashed.has_value());
  EXPECT_EQ(hashed.error().os_error, EISDIR);
}

}  // namespace
}  // namespace zimbrel::common
