/*
 * Runs chunk_file and chunk_file_at on real files in a temporary folder and checks the chunks,
 * hashes and errors they give. Expected values come from independent sources: the same bytes
 * chunked in memory, b3sum run on the file, and lstat. Races are staged without threads, by a hook
 * that changes the file after it was read. Permission failures need another user, so those runs
 * happen in a forked child that reports through its exit status. The last test checks the mapping
 * from errno to error kind alone, without files.
 */
#include "chunking/chunk_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "chunk_test_support.hpp"
#include "chunking/unique_fd.hpp"
#include "temp_dir.hpp"

namespace zimbrel::common {
namespace {

namespace fs = std::filesystem;
using test::random_bytes;

// Each test gets its own folder and its own copy of the parameters, so a test may change params_
// before it calls chunk() without affecting the others.
class ChunkFileTest : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, std::span<const std::uint8_t> bytes) {
    const fs::path path = dir_ / name;
    test::write_all(path, bytes);
    return path;
  }

  Result<ChunkOutcome> chunk(const fs::path& path, std::optional<ContentHash> expected = {},
                             const ChunkFileTestHooks& hooks = {}) {
    return chunk_file(path, params_, expected, hooks);
  }

  // The chunks of a file that chunk_file must have accepted.
  static ChunkedFile chunked(Result<ChunkOutcome> outcome) {
    // ASSERT macros work only in functions returning void, so this records a non-fatal failure and
    // returns an empty ChunkedFile. The caller carries on, and its own checks may then fail as
    // well.
    if (!outcome) {
      ADD_FAILURE() << outcome.error().text();
      return {};
    }
    if (!std::holds_alternative<ChunkedFile>(*outcome)) {
      ADD_FAILURE() << "not Chunked";
      return {};
    }
    return std::get<ChunkedFile>(std::move(*outcome));
  }

  zimbrel::testing::TempDir dir_;
  // The limit is 1 GiB, far above the files written here, so only tests that lower it meet it. The
  // middle chunk value is the average and must be a power of two.
  ChunkFileParams params_{.max_file_size = 1 << 30, .chunk = {1024, 4096, 16384}};
};

// Sizes at the edges of the one-chunk path and of FastCDC, and a file of many chunks.
TEST_F(ChunkFileTest, EdgeSizesMatchTheInMemoryChunksAndB3sum) {
  struct Case {
    std::size_t size;
    std::size_t chunks;  // 0 for "many"
  } cases[] = {{0, 0}, {1, 1}, {1024, 1}, {1025, 1}, {16384, 0}, {200'000, 0}};
  // A count of 0 stands for two cases, told apart by size below: the empty file must give no
  // chunks, while 16384 and 200,000 bytes must give at least two.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const auto bytes = random_bytes(c.size, c.size + 1);
    const fs::path path = write("f" + std::to_string(c.size), bytes);
    const ChunkedFile file = chunked(chunk(path));
    EXPECT_EQ(content_hash_hex(file.content_hash), test::b3sum_hex(path));
    EXPECT_EQ(file.chunks, test::chunk_in_memory(bytes, params_.chunk));
    if (c.chunks == 1) {
      ASSERT_EQ(file.chunks.size(), 1u);
      EXPECT_EQ(file.chunks[0].len, c.size);
      // A single chunk covers the same bytes as the whole file, so the two hashes must be equal.
      EXPECT_EQ(file.chunks[0].hash, file.content_hash);
    } else if (c.size == 0) {
      EXPECT_TRUE(file.chunks.empty());
      // BLAKE3 of empty input.
      EXPECT_EQ(content_hash_hex(file.content_hash),
                "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
    } else {
      EXPECT_GT(file.chunks.size(), 1u);
    }
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(file.meta, file_meta_from_stat(st));
  }
}

TEST_F(ChunkFileTest, PictureChunksHashLikeB3sumOfTheirBytes) {
  params_.chunk = {4096, 16384, 65535};
  const fs::path picture = test::test_data("SekienAkashita.jpg");
  const ChunkedFile file = chunked(chunk(picture));
  EXPECT_EQ(content_hash_hex(file.content_hash), test::b3sum_hex(picture));
  const auto bytes = test::read_all(picture);
  // Fixed cut points for this picture and these parameters: the second chunk, for example, starts
  // at 21325 and is 38465 - 21325 = 17140 bytes long. A change in how cuts are chosen shows up
  // here even if the in-memory chunker changes with it.
  const std::uint64_t offsets[] = {0, 21325, 38465, 66549, 84766};
  ASSERT_EQ(file.chunks.size(), std::size(offsets));
  for (std::size_t i = 0; i < file.chunks.size(); ++i) {
    SCOPED_TRACE(i);
    const ChunkRecord& c = file.chunks[i];
    EXPECT_EQ(c.offset, offsets[i]);
    // Each chunk's bytes are written out as a file of their own, so that b3sum can confirm the
    // chunk hash without relying on the code under test.
    const fs::path piece = write("piece", std::span(bytes).subspan(c.offset, c.len));
    EXPECT_EQ(content_hash_hex(c.hash), test::b3sum_hex(piece));
  }
}

TEST_F(ChunkFileTest, OneByteOverTheServerLimitIsFileTooLarge) {
  // The limit is inclusive: 5000 bytes pass and 5001 are refused.
  params_.max_file_size = 5000;
  const auto at_limit = write("at", random_bytes(5000, 1));
  EXPECT_EQ(chunked(chunk(at_limit)).meta.size, 5000u);

  const auto over = chunk(write("over", random_bytes(5001, 1)));
  ASSERT_FALSE(over.has_value());
  const ServerError* server = over.error().server_error();
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->status, 413);
  EXPECT_EQ(server->code, ErrorCode::FileTooLarge);
  // The details must be an empty JSON object, which does not compare equal to a JSON null.
  EXPECT_EQ(server->details, nlohmann::json::object());
  EXPECT_FALSE(server->retry_after.has_value());
  EXPECT_EQ(over.error().text(),
            "server: FILE_TOO_LARGE: file is 5001 bytes, the server accepts 5000");
}

TEST_F(ChunkFileTest, ExpectedHashGivesUnchangedEvenOverTheLimit) {
  params_.max_file_size = 100;
  const auto bytes = random_bytes(50'000, 4);
  const fs::path path = write("f", bytes);
  // The file is 500 times the limit, yet a matching hash wins: content that is already known is
  // reported as unchanged, not as too large.
  const auto same = chunk(path, blake3_of(bytes));
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(std::holds_alternative<UnchangedContent>(*same));

  ContentHash other = blake3_of(bytes);
  // Flipping one bit guarantees a hash that differs from the file's, so the size limit applies
  // again.
  other[0] ^= 1;
  const auto different = chunk(path, other);
  ASSERT_FALSE(different.has_value());
  EXPECT_EQ(different.error().server_code(), ErrorCode::FileTooLarge);
}

// A writer that chunk_file cannot see while it reads is caught by the last stat.
TEST_F(ChunkFileTest, ChangesDuringTheReadAreFileChanged) {
  // Declared outside the table because the lambdas capture it by reference and run later, inside
  // the loop.
  const std::uint8_t more[] = {1, 2, 3};
  struct Case {
    std::string name;
    std::size_t size;
    std::function<void(const fs::path&)> change;
  } cases[] = {
      {"small file appended", 500, [&](const fs::path& p) { test::append(p, more); }},
      {"large file appended", 100'000, [&](const fs::path& p) { test::append(p, more); }},
      {"modification time changed", 100'000,
       [](const fs::path& p) {
         // The first entry is the access time, which UTIME_OMIT leaves alone. The second sets the
         // modification time to 1,000,000,000 seconds after the epoch, in 2001, which cannot match
         // a file just written.
         const timespec times[2] = {{0, UTIME_OMIT}, {1'000'000'000, 0}};
         // A failed ASSERT here leaves only the lambda; the checks after chunk() still run.
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       }},
      {"replaced by a copy with the same size and time", 100'000,
       [](const fs::path& p) {
         const fs::path copy = p.string() + ".copy";
         fs::copy_file(p, copy);
         struct stat st {};
         ASSERT_EQ(::lstat(p.c_str(), &st), 0);
         // The copy has a fresh modification time, so the original's is put on it before the
         // rename. Size, bytes and modification time then all match, and the change must be
         // noticed by something else about the entry.
         const timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
         fs::rename(copy, p);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = write("f", random_bytes(c.size, 8));
    ChunkFileTestHooks hooks;
    // The hook makes the change at a fixed point, after the read, so the outcome does not depend
    // on timing.
    hooks.after_read = [&] { c.change(path); };
    const auto outcome = chunk(path, std::nullopt, hooks);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind(), CoreError::Kind::FileChanged);
  }
}

// A link in the sync root must never lead chunk_file to a file outside it.
TEST_F(ChunkFileTest, SymbolicLinksAreNeverFollowed) {
  zimbrel::testing::TempDir outside;
  const fs::path secret = outside / "secret";
  // An ordinary file well under the limit: if the link were followed, chunking would succeed and
  // the test would fail.
  test::write_all(secret, random_bytes(100'000, 9));
  const fs::path link = dir_ / "link";
  fs::create_symlink(secret, link);

  const auto direct = chunk(link);
  ASSERT_FALSE(direct.has_value());
  ASSERT_EQ(direct.error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(direct.error().io_error()->os_error, ELOOP);

  // Swapped for a link after the file was read: the last stat sees another entry.
  const fs::path path = write("f", test::read_all(secret));
  ChunkFileTestHooks hooks;
  // The file held the same bytes as the link's target, so comparing content or size through the
  // link would find no difference. Only looking at the entry itself reveals the swap.
  hooks.after_read = [&] {
    fs::remove(path);
    fs::create_symlink(secret, path);
  };
  const auto swapped = chunk(path, std::nullopt, hooks);
  ASSERT_FALSE(swapped.has_value());
  EXPECT_EQ(swapped.error().kind(), CoreError::Kind::FileChanged);
}

// chunk_file_at reads through the folder it is handed: a folder swapped for a link afterwards
// leads nowhere else, and a name of more than one component is refused.
TEST_F(ChunkFileTest, ChunkFileAtStaysInTheFolderItWasGiven) {
  fs::create_directory(dir_ / "docs");
  const auto mine = random_bytes(5000, 3);
  write("docs/f", mine);
  // The descriptor stays bound to the directory itself, not to its path, so it must be opened
  // before the rename below.
  const UniqueFd folder(::open((dir_ / "docs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  zimbrel::testing::TempDir outside;
  test::write_all(outside / "f", random_bytes(7000, 4));
  fs::rename(dir_ / "docs", dir_ / "moved");
  // The old path now leads to another folder that also has an "f", of 7000 bytes. Resolving the
  // path again would give that size instead of 5000.
  fs::create_directory_symlink(outside.path(), dir_ / "docs");

  const ChunkedFile file = chunked(chunk_file_at(folder.get(), "f", params_, std::nullopt));
  EXPECT_EQ(file.meta.size, mine.size());
  EXPECT_EQ(file.content_hash, blake3_of(mine));

  // Besides a name with a slash, the empty name and the two dot entries are refused, as none of
  // them names a file inside the folder.
  for (const std::string name : {"", ".", "..", "docs/f"}) {
    SCOPED_TRACE(name);
    const auto refused = chunk_file_at(folder.get(), name, params_, std::nullopt);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), CoreError::Kind::Io);
  }
}

TEST_F(ChunkFileTest, OtherEntriesAreIoErrors) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);  // opening it would block
  fs::create_directory(dir_ / "folder");
  struct Case {
    std::string name;
    std::optional<int> os_error;
  } cases[] = {{"missing", ENOENT}, {"folder", EISDIR}, {"fifo", std::nullopt}};
  // The missing entry and the folder carry an errno; the fifo is refused with an Io error that has
  // none, hence the optional.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = chunk(dir_ / c.name);
    ASSERT_FALSE(outcome.has_value());
    ASSERT_EQ(outcome.error().kind(), CoreError::Kind::Io);
    EXPECT_EQ(outcome.error().io_error()->os_error, c.os_error);
  }
}

TEST_F(ChunkFileTest, InvalidParametersAreRefused) {
  // 3000 lies between the powers 2048 and 4096. The file has only 10 bytes and would need no cut,
  // so this also shows that the parameters are checked whatever the size.
  params_.chunk = {1024, 3000, 16384};
  const auto outcome = chunk(write("f", random_bytes(10, 1)));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().text(),
            "invalid input: chunk_avg must be a power of two between 256 B and 4 MiB");
}

// Runs chunk_file on `path` as the unprivileged user "nobody" in a child process (root reads
// everything) and answers the kind of error it gave, or -1 when it succeeded.
int chunk_error_kind_as_nobody(const fs::path& path, const ChunkFileParams& params) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group must change first: after setuid the process no longer has the right to call
    // setgid. Status 100 reports a failed switch.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
    // The child must leave through _exit and never return into the test, where it would run the
    // parent's cleanup and remove the shared temporary folder.
    const auto outcome = chunk_file(path, params, std::nullopt);
    ::_exit(outcome ? 101 : static_cast<int>(outcome.error().kind()));
  }
  int status = 0;
  // -2 means there is no usable answer: the fork or the wait failed, or a signal ended the child.
  // The fork is tested first because waitpid with -1 would wait for just any child.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -2;
  return WEXITSTATUS(status) == 101 ? -1 : WEXITSTATUS(status);
}

TEST_F(ChunkFileTest, PermissionDeniedIsFileInUse) {
  // Others may pass through the folder but not list it. Without this, every open by the child
  // would be denied at the folder, and the first two checks would pass for the wrong reason.
  fs::permissions(dir_.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path unreadable = write("unreadable", random_bytes(5000, 2));
  fs::permissions(unreadable, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directory(dir_ / "closed");
  const fs::path behind = write("closed/file", random_bytes(5000, 2));
  // Without search permission on the folder, the child cannot even stat the file, whatever the
  // file's own mode is.
  fs::permissions(dir_ / "closed", fs::perms::owner_all);
  const fs::path readable = write("readable", random_bytes(5000, 2));
  fs::permissions(readable, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

  const int file_in_use = static_cast<int>(CoreError::Kind::FileInUse);
  EXPECT_EQ(chunk_error_kind_as_nobody(unreadable, params_), file_in_use);  // open fails
  EXPECT_EQ(chunk_error_kind_as_nobody(behind, params_), file_in_use);      // stat fails
  // The control case: the same child can read a permitted file in the same folder, so the two
  // refusals come from the modes set above.
  EXPECT_EQ(chunk_error_kind_as_nobody(readable, params_), -1);
}

TEST(ChunkIoError, InUseKindsAndEverythingElse) {
  struct Case {
    int err;
    CoreError::Kind kind;
  } cases[] = {
      {EACCES, CoreError::Kind::FileInUse}, {EPERM, CoreError::Kind::FileInUse},
      {EAGAIN, CoreError::Kind::FileInUse}, {EBUSY, CoreError::Kind::FileInUse},
      {ENOENT, CoreError::Kind::Io},        {EIO, CoreError::Kind::Io},
      {EISDIR, CoreError::Kind::Io},        {ELOOP, CoreError::Kind::Io},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const CoreError e = chunk_io_error(IoError::from_errno(c.err));
    EXPECT_EQ(e.kind(), c.kind);
    // Only the Io kind is checked for the original errno, which it must keep unchanged.
    if (c.kind == CoreError::Kind::Io) {
      EXPECT_EQ(e.io_error()->os_error, c.err);
    }
  }
}

}  // namespace
}  // namespace zimbrel::common
