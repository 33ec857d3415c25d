/*
 * Tests a store that keeps each secret in a file of its own inside one private folder. A key is
 * checked and turned into a file name, the secret is written to that name plus ".new", and a
 * rename puts it in place; the tests look at the folder's entries, modes and bytes around these
 * steps. The fixture's folder doesn't exist until a test or a successful store creates it, which
 * some checks rely on. One test runs this same program as a child process, to stop a store just
 * before its rename.
 */
#include "api/file_secret_store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "temp_dir.hpp"

namespace zimbrel::core::api {
namespace {

namespace fs = std::filesystem;

// The child side of the kill test, with the store's folder as its argument: it stores "second"
// and, with the temporary file flushed but not yet renamed, says "ready" and waits to be killed.
[[maybe_unused]] const bool kStoreUntilKilled =
    zimbrel::testing::child_mode("store-until-killed", [](const std::vector<std::string>& args) {
      // Each way out has its own code, so the status the parent prints tells which step ended the
      // child.
      if (args.size() != 1) return 2;
      FileSecretStore store(args[0]);
      store.TEST_set_before_rename([] {
        // A raw write has no stdio buffer, so the parent sees the line at once.
        if (::write(STDOUT_FILENO, "ready\n", 6) != 6) std::_Exit(3);
        char c;
        // Blocks until killed. If the parent's end of the pipe closes, read() returns 0 and the
        // child leaves instead of lingering.
        while (::read(STDIN_FILENO, &c, 1) > 0) {
        }
        std::_Exit(4);  // released instead of killed: the parent reports it
      });
      auto stored = store.store("device-token:k", "second");
      return stored ? 5 : 6;
    });

std::string read_bytes(const fs::path& path) {
  // A file that can't be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

unsigned mode_bits(const fs::path& path) {
  struct stat st {};
  // lstat looks at the entry itself, so a link would show its own mode and not its target's. The
  // mask keeps the setuid, setgid and sticky bits, so comparing with 0600 rules those out too.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  // Directory iteration has no fixed order; sorting makes the list comparable.
  std::sort(names.begin(), names.end());
  return names;
}

// The umask belongs to the whole process, so the old one is put back when the scope ends, also
// when an ASSERT returns early.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

class FileSecretStoreTest : public ::testing::Test {
 protected:
  // The folder holds the one secret of "device-token:abc", `content`, and only the user may
  // reach either.
  void expect_private(std::string_view content) {
    EXPECT_EQ(mode_bits(folder_), 0700u);
    EXPECT_EQ(mode_bits(folder_ / "device-token_abc"), 0600u);
    EXPECT_EQ(read_bytes(folder_ / "device-token_abc"), content);
    // The exact listing also proves that no ".new" file stayed behind.
    EXPECT_EQ(entries(folder_), std::vector<std::string>{"device-token_abc"});
  }

  testing::TempDir home_;
  // Members are initialised in the order declared: folder_ needs home_, and store_ needs folder_.
  fs::path folder_ = home_ / "secrets";
  FileSecretStore store_{folder_};
};

TEST_F(FileSecretStoreTest, KeysAreCheckedBeforeAnythingIsTouched) {
  struct Case {
    std::string key;
    std::optional<std::string> file;  // none: refused
  };
  // Legal keys have 1 to 128 ASCII letters, digits, '-', ':' or '_', and ':' becomes '_' in the
  // file name. As a dot is refused, no key can name another key's ".new" file or climb out of the
  // folder. The key with a NUL needs its explicit length, or it would end at "a".
  const Case cases[] = {
      {std::string(128, 'a'), std::string(128, 'a')},
      {"device-token:0190aa", "device-token_0190aa"},
      {"AZaz09-:_", "AZaz09-__"},
      {std::string(129, 'a'), std::nullopt},
      {"", std::nullopt},
      {"a.b", std::nullopt},
      {"a/b", std::nullopt},
      {"..", std::nullopt},
      {"a b", std::nullopt},
      {"caf\xc3\xa9", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto name = secret_file_name(c.key);
    if (c.file) {
      ASSERT_TRUE(name);
      EXPECT_EQ(*name, *c.file);
      continue;
    }
    ASSERT_FALSE(name);
    EXPECT_EQ(name.error().text(), "secret store: illegal secret key");
    auto stored = store_.store(c.key, "s");
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().text(), "secret store: illegal secret key");
    EXPECT_FALSE(fs::exists(folder_)) << "a refused key created the folder";
    ASSERT_FALSE(store_.lookup(c.key));
    ASSERT_FALSE(store_.clear(c.key));
  }
}

TEST_F(FileSecretStoreTest, ModesEndExactlyPrivateWhateverTheUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{077}, mode_t{022}}) {
    SCOPED_TRACE(mask);
    // Each mask has to meet a folder that is created anew, not one left private by the round
    // before.
    fs::remove_all(folder_);
    {
      UmaskScope scope(mask);
      ASSERT_TRUE(store_.store("device-token:abc", "x"));
    }
    expect_private("x");
  }
}

TEST_F(FileSecretStoreTest, ALeftoverTemporaryFileAndAnOpenFolderAreMadePrivate) {
  UmaskScope scope(0);
  fs::create_directories(folder_);
  ::chmod(folder_.c_str(), 0755);
  // At 29 bytes the leftover is longer than "short", so a store that didn't truncate it would
  // leave its tail behind.
  write_bytes(folder_ / "device-token_abc.new", "a much longer leftover secret");
  ::chmod((folder_ / "device-token_abc.new").c_str(), 0644);

  ASSERT_TRUE(store_.store("device-token:abc", "short"));
  expect_private("short");
}

TEST_F(FileSecretStoreTest, SecretsRoundTripExactly) {
  ASSERT_TRUE(store_.store("device-token:k", "first"));
  // Replaces the first value, and the final newline must come back untrimmed.
  ASSERT_TRUE(store_.store("device-token:k", "line\n"));
  EXPECT_EQ(entries(folder_), std::vector<std::string>{"device-token_k"});
  auto found = store_.lookup("device-token:k");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::optional<std::string>("line\n"));
  // ':' and '_' name the same file.
  EXPECT_EQ(*store_.lookup("device-token_k"), std::optional<std::string>("line\n"));
  // An empty secret is a value: lookup gives "" for it and nullopt for a key that was never
  // stored.
  ASSERT_TRUE(store_.store("empty", ""));
  EXPECT_EQ(*store_.lookup("empty"), std::optional<std::string>(""));

  EXPECT_TRUE(store_.clear("device-token:k"));
  // Clearing a key that is already gone succeeds.
  EXPECT_TRUE(store_.clear("device-token:k"));
  EXPECT_EQ(*store_.lookup("device-token:k"), std::nullopt);
  EXPECT_EQ(*store_.lookup("never-stored"), std::nullopt);
}

TEST_F(FileSecretStoreTest, FailuresCarryTheSystemTextAndNeverTheSecret) {
  const std::string secret = "s3cret-token";
  ASSERT_TRUE(store_.store("other", "x"));
  // A folder where the key's file or its temporary file should be.
  fs::create_directory(folder_ / "dir-key");
  fs::create_directory(folder_ / "tmp-key.new");
  // The bytes 0xff and 0xfe occur nowhere in valid UTF-8, so the file can be read but not returned
  // as text.
  write_bytes(folder_ / "bad-text", "\xff\xfe");

  auto stored = store_.store("tmp-key", secret);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind(), CoreError::Kind::SecretStore);
  EXPECT_EQ(stored.error().text(), "secret store: Is a directory (os error 21)");

  auto read = store_.lookup("dir-key");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "secret store: Is a directory (os error 21)");

  auto bad = store_.lookup("bad-text");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "secret store: stream did not contain valid UTF-8");

  auto cleared = store_.clear("dir-key");
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().kind(), CoreError::Kind::SecretStore);
  EXPECT_EQ(stored.error().text().find(secret), std::string::npos);
}

TEST_F(FileSecretStoreTest, AFolderThatCannotBeCreatedHoldsNothing) {
  // A regular file stands where a parent folder is needed. Storing fails, but lookup and clear
  // treat the key as absent, since nothing can be stored there.
  write_bytes(home_ / "file", "");
  FileSecretStore store(home_ / "file" / "secrets");
  auto stored = store.store("k", "v");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().text(), "secret store: Not a directory (os error 20)");
  EXPECT_EQ(*store.lookup("k"), std::nullopt);
  EXPECT_TRUE(store.clear("k"));
}

TEST_F(FileSecretStoreTest, LinksAreNeverFollowed) {
  testing::TempDir elsewhere;
  write_bytes(elsewhere / "victim", "keep");

  // The temporary file's name as a link: the store fails and the target is untouched.
  fs::create_directories(folder_);
  fs::create_symlink(elsewhere / "victim", folder_ / "k.new");
  auto stored = store_.store("k", "secret");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().text(), "secret store: Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(read_bytes(elsewhere / "victim"), "keep");

  // The key's file as a link: not read.
  fs::create_symlink(elsewhere / "victim", folder_ / "linked");
  EXPECT_FALSE(store_.lookup("linked"));

  // The folder as a link: nothing is written through it.
  FileSecretStore through(home_ / "link-folder");
  // The link is made after the store object, so the folder has to be checked when storing and not
  // only on construction.
  fs::create_directory_symlink(elsewhere.path(), home_ / "link-folder");
  EXPECT_FALSE(through.store("k", "secret"));
  EXPECT_EQ(entries(elsewhere.path()), std::vector<std::string>{"victim"});
}

TEST_F(FileSecretStoreTest, AKillBeforeTheRenameKeepsTheOldSecret) {
  ASSERT_TRUE(store_.store("device-token:k", "first"));

  zimbrel::testing::ChildProcess child("store-until-killed", {folder_.native()});
  // Waiting for this line makes sure the child has reached the point before the rename; a kill
  // without it could land anywhere.
  EXPECT_EQ(child.read_line(), "ready");
  EXPECT_EQ(read_bytes(folder_ / "device-token_k.new"), "second");
  // SIGKILL can't be caught, so no cleanup runs in the child and its temporary file stays.
  const auto status = child.kill();
  ASSERT_TRUE(zimbrel::testing::killed_by(status, SIGKILL)) << "status " << status.value_or(-1);

  // Lookup goes by the final name alone, so the complete "second" in the ".new" file is not seen.
  EXPECT_EQ(*store_.lookup("device-token:k"), std::optional<std::string>("first"));
  // The leftover is reused by the next store, which then leaves nothing behind.
  ASSERT_TRUE(store_.store("device-token:k", "third"));
  EXPECT_EQ(*store_.lookup("device-token:k"), std::optional<std::string>("third"));
  EXPECT_EQ(entries(folder_), std::vector<std::string>{"device-token_k"});
}

TEST(DeviceTokenKey, NamesTheConnection) {
  auto id = Uuid::parse("0190aa12-3456-7abc-8def-0123456789ab");
  ASSERT_TRUE(id);
  EXPECT_EQ(device_token_key(*id), "device-token:0190aa12-3456-7abc-8def-0123456789ab");
  // The key has 13 + 36 = 49 characters, all of them legal, so it passes the store's own check.
  EXPECT_TRUE(secret_file_name(device_token_key(*id)));
}

}  // namespace
}  // namespace zimbrel::core::api
