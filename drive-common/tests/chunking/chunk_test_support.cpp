/*
 * Implements what the chunking tests share: file access, repeatable random bytes, a reader that
 * follows a script of read sizes, and the in-memory chunker that serves as reference. File and
 * tool failures throw, so a test cannot go on with partial data. PieceReader keeps its place in
 * pos and turn between calls, so a test that wants to see how far it got must pass it by
 * reference.
 */
#include "chunk_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "chunking/content_hash.hpp"
#include "chunking/fastcdc.hpp"

namespace zimbrel::common::test {

std::filesystem::path test_data(const std::string& name) {
  return std::filesystem::path(ZIMBREL_CHUNKING_TEST_DATA) / name;
}

std::vector<std::uint8_t> read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // The flush makes a failed write show here; the stream's destructor would drop the error.
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

void append(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw std::runtime_error("cannot append to " + path.string());
}

std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint64_t seed) {
  std::vector<std::uint8_t> out(n);
  std::uint64_t state = seed;
  for (std::size_t i = 0; i < n; ++i) {
    // One state step serves eight bytes, lowest byte first: byte 9 is bits 8 to 15 of the second
    // word. A shorter request with the same seed is therefore a prefix of a longer one.
    if (i % 8 == 0) {
      state += 0x9e3779b97f4a7c15;  // splitmix64
    }
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    z ^= z >> 31;
    out[i] = static_cast<std::uint8_t>(z >> (8 * (i % 8)));
  }
  return out;
}

std::string b3sum_hex(const std::filesystem::path& path) {
  const std::string command = "b3sum --no-names '" + path.string() + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) throw std::runtime_error("cannot run b3sum");
  char line[128] = {};
  // A missing tool shows up here and not at popen, which only starts the shell.
  if (std::fgets(line, sizeof line, pipe.get()) == nullptr)
    throw std::runtime_error("no b3sum output");
  std::string hex(line);
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
  return hex;
}

std::expected<std::size_t, int> PieceReader::operator()(std::span<std::uint8_t> into) {
  // Checked only at the start of a read, so a piece may run past fail_pos: with reads of 1500 and
  // fail_pos 4000, 4500 bytes are served before the error.
  if (fail_errno != 0 && pos >= fail_pos) return std::unexpected(fail_errno);
  // The sizes repeat from the start when used up; the list must not be empty.
  const std::size_t want = sizes[turn++ % sizes.size()];
  if (want == 0) return std::unexpected(EINTR);
  const std::size_t n = std::min({want, into.size(), data.size() - pos});
  // At the end of the data n is 0, which is returned as the end of input; an empty span may hold a
  // null pointer, which memcpy must not get.
  if (n > 0) std::memcpy(into.data(), data.data() + pos, n);
  pos += n;
  return n;
}

std::vector<ChunkRecord> chunk_in_memory(std::span<const std::uint8_t> data,
                                         const ChunkParams& params) {
  const CdcMasks masks = fastcdc_masks(params.chunk_avg);
  std::vector<ChunkRecord> out;
  std::size_t pos = 0;
  while (pos < data.size()) {
    const std::size_t n = find_cut_point(data.subspan(pos), params.chunk_min, params.chunk_avg,
                                         params.chunk_max, masks.mask_s, masks.mask_l);
    // A cut of 0 would leave pos in place and loop forever.
    if (n == 0) throw std::logic_error("find_cut_point returned 0 for non-empty data");
    out.push_back({blake3_of(data.subspan(pos, n)), pos, static_cast<std::uint32_t>(n)});
    pos += n;
  }
  return out;
}

}  // namespace zimbrel::common::test
