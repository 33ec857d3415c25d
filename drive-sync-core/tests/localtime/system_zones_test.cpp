// The offsets of Debian's zone files, checked against the C library's localtime_r.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "localtime/local_offset.hpp"
#include "localtime/tzif.hpp"

namespace zimbrel::core::localtime {
namespace {

const std::filesystem::path kZoneInfo = "/usr/share/zoneinfo";

// Zones whose footer rules use only the Mm.w.d form and whose oldest local time type is
// standard time, where this reader and the C library agree by design. Between them: both
// hemispheres, negative daylight saving time (Dublin), a negative rule time (Nuuk), the
// rule time 24 (Santiago), half-hour daylight saving time (Lord_Howe), quarter-hour offsets,
// +14:00 and a table that runs to 2087 (Casablanca).
constexpr const char* kZones[] = {
    "Europe/Amsterdam",    "Europe/Dublin",      "Europe/London",     "America/New_York",
    "America/St_Johns",    "America/Nuuk",       "America/Santiago",  "Australia/Sydney",
    "Australia/Lord_Howe", "Pacific/Chatham",    "Asia/Kolkata",      "Asia/Kathmandu",
    "Africa/Casablanca",   "Pacific/Kiritimati", "America/Sao_Paulo", "Etc/UTC",
};

// The C library's offsets in a child process, so that setting TZ leaves this one alone.
std::vector<std::int32_t> libc_offsets(const std::filesystem::path& zone,
                                       const std::vector<std::int64_t>& instants) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::close(fds[0]);
    ::setenv("TZ", (":" + zone.string()).c_str(), 1);
    ::tzset();
    std::vector<std::int32_t> out;
    out.reserve(instants.size());
    for (std::int64_t t : instants) {
      const time_t tt = t;
      std::tm tm{};
      out.push_back(::localtime_r(&tt, &tm) ? static_cast<std::int32_t>(tm.tm_gmtoff) : -1);
    }
    const char* p = reinterpret_cast<const char*>(out.data());
    std::size_t left = out.size() * sizeof(std::int32_t);
    while (left > 0) {
      const ssize_t n = ::write(fds[1], p, left);
      if (n <= 0) ::_exit(1);
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::vector<std::int32_t> out(instants.size());
  char* p = reinterpret_cast<char*>(out.data());
  std::size_t have = 0;
  const std::size_t want = out.size() * sizeof(std::int32_t);
  while (have < want) {
    const ssize_t n = ::read(fds[0], p + have, want - have);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (have != want || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("the child computing offsets failed");
  }
  return out;
}

std::vector<std::uint8_t> read_all(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

class SystemZone : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    path_ = kZoneInfo / GetParam();
    ASSERT_TRUE(std::filesystem::exists(path_)) << "tzdata lacks " << path_;
  }
  std::filesystem::path path_;
};

// Single instants, read through the file each time: far past and far future included.
TEST_P(SystemZone, AgreesWithTheCLibraryFromFarPastToFarFuture) {
  const std::vector<std::int64_t> instants = {
      -62167219200,                         // 0000-01-01
      -30610224000,                         // 1000-01-01
      -5364662400,                          // 1800-01-01
      -2208988800,                          // 1900-01-01
      -1,           0,          631152000,  // 1990-01-01
      1705276800,                           // 2024-01-15
      1721001600,                           // 2024-07-15
      2147483647,   2147483648,             // the end of 32-bit time
      2525644800,                           // 2050-01-15
      2541369600,                           // 2050-07-15
      4102444800,                           // 2100-01-01
      13574563200,                          // 2400-03-01
      253402300799,                         // 9999-12-31T23:59:59
  };
  const auto expected = libc_offsets(path_, instants);
  const LocalZone zone(path_);
  for (std::size_t i = 0; i < instants.size(); ++i) {
    SCOPED_TRACE(instants[i]);
    EXPECT_EQ(zone.local_utc_offset(instants[i] * 1'000'000), expected[i]);
    EXPECT_EQ(zone.local_utc_offset(instants[i] * 1'000'000 + 999'999), expected[i]);
  }
}

// Every quarter hour of a year inside the table and of one far past it, and the second before
// each: every change of these zones falls on a quarter hour of UTC, so both sides of every
// transition and of every rule boundary are checked.
TEST_P(SystemZone, AgreesWithTheCLibraryAtEveryTransitionOfTwoYears) {
  const auto file = read_all(path_);
  ASSERT_FALSE(file.empty());
  for (std::int64_t year_start :
       {std::int64_t{1704067200}, std::int64_t{3376684800}}) {  // 2024, 2077
    SCOPED_TRACE(year_start);
    std::vector<std::int64_t> instants;
    for (std::int64_t t = year_start; t < year_start + 366 * 86400; t += 900) {
      instants.push_back(t - 1);
      instants.push_back(t);
    }
    const auto expected = libc_offsets(path_, instants);
    std::size_t mismatches = 0;
    for (std::size_t i = 0; i < instants.size(); ++i) {
      const std::int32_t got = tzif_utc_offset(file, instants[i]);
      if (got != expected[i] && ++mismatches <= 5) {
        ADD_FAILURE() << "at " << instants[i] << ": " << got << " != " << expected[i];
      }
    }
    EXPECT_EQ(mismatches, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Debian, SystemZone, ::testing::ValuesIn(kZones), [](const auto& info) {
  std::string name = info.param;
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return name;
});

}  // namespace
}  // namespace zimbrel::core::localtime
