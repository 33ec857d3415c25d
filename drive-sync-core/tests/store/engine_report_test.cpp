#include "store/engine_report.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "temp_dir.hpp"

namespace zimbrel::core::store {
namespace {

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(EngineReport, WhatIsWrittenIsReadBackWhole) {
  zimbrel::testing::TempDir dir;
  EXPECT_EQ(read_engine_report(dir.path()), std::nullopt) << "no file yet";
  auto file = EngineReportFile::open(dir.path());
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(read_engine_report(dir.path()), EngineReport{}) << "made empty";

  const EngineReport cases[] = {
      {.offline = true},
      {.busy = true, .push = true},
      {.stopped = true, .error = "this device was unlinked; link it again to continue syncing"},
      // Any bytes: a line break, a NUL, text that is not UTF-8, the empty text.
      {.error = std::string("a\nflags 1111\0\xff", 15)},
      {.error = ""},
      // A shorter record after a longer one leaves nothing of it behind.
      {.push = true},
  };
  for (const EngineReport& report : cases) {
    SCOPED_TRACE(report.error.value_or("-"));
    ASSERT_TRUE(file->write(report));
    EXPECT_EQ(read_engine_report(dir.path()), report);
  }
}

TEST(EngineReport, ALongErrorIsCutAtACharacterBoundary) {
  zimbrel::testing::TempDir dir;
  auto file = EngineReportFile::open(dir.path());
  ASSERT_TRUE(file);
  // "é" is two bytes: the cut cannot fall between them.
  std::string accents;
  while (accents.size() < kReportedErrorBytes + 10) accents += "\xc3\xa9";
  ASSERT_TRUE(file->write({.error = "x" + accents}));
  auto read = read_engine_report(dir.path());
  ASSERT_TRUE(read && read->error);
  EXPECT_EQ(read->error->size(), kReportedErrorBytes - 1);
  EXPECT_EQ(*read->error, ("x" + accents).substr(0, kReportedErrorBytes - 1));
}

// The file keeps one size from the start, so that a record goes out when the disk is full.
TEST(EngineReport, TheFileIsPrivateKeepsItsSizeAndFollowsNoLink) {
  zimbrel::testing::TempDir dir;
  auto file = EngineReportFile::open(dir.path());
  ASSERT_TRUE(file);
  const auto path = dir.path() / kEngineReportName;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto size = std::filesystem::file_size(path);
  ASSERT_TRUE(file->write({.error = std::string(kReportedErrorBytes, 'e')}));
  EXPECT_EQ(std::filesystem::file_size(path), size);

  zimbrel::testing::TempDir other;
  std::filesystem::create_symlink(path, other.path() / kEngineReportName);
  EXPECT_FALSE(EngineReportFile::open(other.path()));
  EXPECT_EQ(read_engine_report(other.path()), std::nullopt);
}

// A record half written (the reader met the writer) or damaged fails its check: nothing is
// read rather than a mix of two records.
TEST(EngineReport, ARecordThatFailsItsCheckIsNotRead) {
  zimbrel::testing::TempDir dir;
  auto file = EngineReportFile::open(dir.path());
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write({.offline = true, .error = "server: UNAVAILABLE: down"}));
  const auto path = dir.path() / kEngineReportName;
  const std::string whole = file_text(path);
  const std::string replacements[][2] = {
      {"flags 0100", "flags 0000"},
      {"flags 0100", "flags 01x0"},
      {"zimbrel engine report 1", "zimbrel engine report 2"},
  };
  for (const auto& [from, to] : replacements) {
    SCOPED_TRACE(to);
    std::string damaged = whole;
    const auto at = damaged.find(from);
    ASSERT_NE(at, std::string::npos);
    damaged.replace(at, from.size(), to);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << damaged;
    EXPECT_EQ(read_engine_report(dir.path()), std::nullopt);
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << whole.substr(0, 40);
  EXPECT_EQ(read_engine_report(dir.path()), std::nullopt);
}

}  // namespace
}  // namespace zimbrel::core::store
