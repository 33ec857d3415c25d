#include "store/engine_report.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>

#include "values/text_cut.hpp"

namespace zimbrel::core::store {
namespace {

// The record, every line ended by a line feed, then zero bytes up to kRecordBytes:
//   zimbrel engine report 1
//   flags SOBP        (each 0 or 1: stopped, offline, busy, push)
//   error -           (none) or the error's bytes as lower-case hex
//   check H           (16 hex digits: FNV-1a 64 of the three lines above)
// The hex keeps any byte of the error from breaking a line; the check tells a whole record from
// one read while it was being written.
constexpr std::string_view kFirstLine = "zimbrel engine report 1\n";
constexpr std::size_t kRecordBytes = 8192;
static_assert(kFirstLine.size() + 2 * kReportedErrorBytes + 64 < kRecordBytes);
// Reads that meet a record half written try again this many times in all.
constexpr int kReadTries = 4;

constexpr std::string_view kHex = "0123456789abcdef";

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ull;
  }
  return h;
}

std::string hex_of(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::optional<std::string> bytes_of(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const auto hi = kHex.find(hex[i]);
    const auto lo = kHex.find(hex[i + 1]);
    if (hi == std::string_view::npos || lo == std::string_view::npos) return std::nullopt;
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

std::string check_line(std::string_view body) {
  std::string line = "check ";
  const std::uint64_t h = fnv1a(body);
  for (int shift = 60; shift >= 0; shift -= 4) line += kHex[(h >> shift) & 0xF];
  return line + "\n";
}

std::string record_of(const EngineReport& report) {
  std::string body(kFirstLine);
  body += "flags ";
  for (bool flag : {report.stopped, report.offline, report.busy, report.push}) {
    body += flag ? '1' : '0';
  }
  body += "\nerror ";
  body += report.error ? hex_of(cut_at_char_boundary(*report.error, kReportedErrorBytes)) : "-";
  body += "\n";
  std::string record = body + check_line(body);
  record.resize(kRecordBytes, '\0');
  return record;
}

// The next line of `text` without its line feed; none when no line feed is left.
std::optional<std::string_view> next_line(std::string_view& text) {
  const auto end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end + 1);
  return line;
}

std::optional<EngineReport> parse_record(std::string_view text) {
  if (!text.starts_with(kFirstLine)) return std::nullopt;
  std::string_view rest = text.substr(kFirstLine.size());
  auto flags = next_line(rest);
  auto error = next_line(rest);
  if (!flags || !error) return std::nullopt;
  const std::size_t body_size = text.size() - rest.size();
  auto check = next_line(rest);
  if (!check || std::string(*check) + "\n" != check_line(text.substr(0, body_size))) {
    return std::nullopt;
  }
  if (!flags->starts_with("flags ") || flags->size() != 10 || !error->starts_with("error ")) {
    return std::nullopt;
  }
  EngineReport report;
  bool* fields[] = {&report.stopped, &report.offline, &report.busy, &report.push};
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = (*flags)[6 + i];
    if (c != '0' && c != '1') return std::nullopt;
    *fields[i] = c == '1';
  }
  const std::string_view value = error->substr(6);
  if (value != "-") {
    report.error = bytes_of(value);
    if (!report.error) return std::nullopt;
  }
  return report;
}

}  // namespace

Result<EngineReportFile> EngineReportFile::open(const std::filesystem::path& connection_folder) {
  const std::filesystem::path path = connection_folder / kEngineReportName;
  common::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(CoreError::io_errno(errno));
  EngineReportFile file(std::move(fd));
  // Allocates the record's blocks now, while there is room.
  if (auto written = file.write(EngineReport{}); !written) {
    return std::unexpected(std::move(written.error()));
  }
  return file;
}

Result<void> EngineReportFile::write(const EngineReport& report) {
  const std::string record = record_of(report);
  std::size_t done = 0;
  while (done < record.size()) {
    const ssize_t n =
        ::pwrite(fd_.get(), record.data() + done, record.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(CoreError::io_errno(n < 0 ? errno : EIO));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::optional<EngineReport> read_engine_report(const std::filesystem::path& connection_folder) {
  const std::filesystem::path path = connection_folder / kEngineReportName;
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string buffer(kRecordBytes, '\0');
  for (int attempt = 0; attempt < kReadTries; ++attempt) {
    std::size_t got = 0;
    while (got < buffer.size()) {
      const ssize_t n =
          ::pread(fd.get(), buffer.data() + got, buffer.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (auto report = parse_record(std::string_view(buffer).substr(0, got))) return report;
  }
  return std::nullopt;
}

}  // namespace zimbrel::core::store
