#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "temp_dir.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::testing {

// A sync root and a folder beside it that stands for everything outside the root.
class DiskTest : public ::testing::Test {
 protected:
  DiskTest();

  std::filesystem::path root() const { return dir_ / "root"; }
  std::filesystem::path outside() const { return dir_ / "outside"; }

  zimbrel::testing::TempDir dir_;
};

// Writes `content` to `path`, creating missing folders.
void write_file(const std::filesystem::path& path, std::string_view content);
std::string read_file(const std::filesystem::path& path);
// The permission bits of `path` (not following a final link); -1 when it cannot be stat'ed.
int mode_of(const std::filesystem::path& path);
void set_mode(const std::filesystem::path& path, int mode);
bool exists_no_follow(const std::filesystem::path& path);
// The errno of an Io error, or -1 for any other result.
int os_error_of(const Result<void>& r);
template <typename T>
int os_error_of(const Result<T>& r) {
  if (r) return -1;
  const auto* io = r.error().io_error();
  return io != nullptr && io->os_error ? *io->os_error : -1;
}

// Root passes every permission check, so the cases that need one run as nobody; that takes
// root. Tests skip when it is not available.
bool can_become_nobody();
// Runs `body` in a forked child that has become the user nobody (no supplementary groups) and
// gives its answer (0 to 254); a child that dies or cannot switch users gives -1.
int run_as_nobody(const std::function<int()>& body);
// Hands the tree below `path` (not following links) to nobody, and makes the folders leading
// to it searchable by others.
void give_to_nobody(const std::filesystem::path& path);

}  // namespace zimbrel::core::testing
