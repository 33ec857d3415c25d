/*
 * Lays out a TZif file in memory as a header of counts followed by the arrays those counts
 * describe, once for version 1 and twice for later versions. The header and the block are both
 * written from the same struct, so counts and data stay in step. A later version gets a second
 * block with 8-byte times and then the footer. A separate helper puts the finished bytes on disk.
 */
#include "tzif_builder.hpp"

#include <fstream>
#include <stdexcept>

namespace zimbrel::core::test_tzif {
namespace {

// Writes the low bytes of v, highest first: 0x0102 in 4 bytes gives 00 00 01 02. Negative values
// arrive cast to unsigned, so their two's complement bits are kept; a value wider than the given
// bytes loses its upper part.
void put_be(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

struct Block {
  std::vector<std::int64_t> times;
  std::vector<std::uint8_t> indices;
  std::vector<std::int32_t> offsets;
  std::uint32_t leap_records = 0;
};

void put_header(std::vector<std::uint8_t>& out, char version, const Block& b) {
  out.insert(out.end(), {'T', 'Z', 'i', 'f', static_cast<std::uint8_t>(version)});
  // The 15 reserved bytes bring the prefix to 20; six 4-byte counts then make a 44-byte header.
  out.resize(out.size() + 15, 0);
  const auto types = static_cast<std::uint32_t>(b.offsets.size());
  put_be(out, types, 4);  // isutcnt
  put_be(out, types, 4);  // isstdcnt
  put_be(out, b.leap_records, 4);
  put_be(out, b.times.size(), 4);
  put_be(out, types, 4);
  put_be(out, 4 * types, 4);  // charcnt: "ABC\0" per type
}

void put_block(std::vector<std::uint8_t>& out, const Block& b, int time_bytes) {
  for (auto t : b.times) put_be(out, static_cast<std::uint64_t>(t), time_bytes);
  out.insert(out.end(), b.indices.begin(), b.indices.end());
  for (std::size_t i = 0; i < b.offsets.size(); ++i) {
    put_be(out, static_cast<std::uint32_t>(b.offsets[i]), 4);
    out.push_back(0);                                 // isdst
    out.push_back(static_cast<std::uint8_t>(4 * i));  // name index
  }
  for (std::size_t i = 0; i < b.offsets.size(); ++i) out.insert(out.end(), {'A', 'B', 'C', 0});
  for (std::uint32_t i = 0; i < b.leap_records; ++i) {
    put_be(out, 78796800 + i, time_bytes);
    put_be(out, i + 1, 4);
  }
  out.resize(out.size() + 2 * b.offsets.size(), 0);  // isstd and isut indicators
}

}  // namespace

std::vector<std::uint8_t> build_tzif(const TzifSpec& spec) {
  // The header stores one count for both arrays, so a difference in length would shift everything
  // behind them.
  if (spec.times.size() != spec.indices.size()) throw std::logic_error("one index per time");
  const Block data{spec.times, spec.indices, spec.offsets, spec.leap_records};
  std::vector<std::uint8_t> out;
  const bool v1 = spec.version == '\0' || spec.version == '1';
  if (v1) {
    put_header(out, spec.version, data);
    put_block(out, data, 4);
    return out;
  }
  // Without leap records the decoy takes 56 bytes: 44 of header, 6 for its type, 4 for its name
  // and 2 indicators. Each leap record adds 8, so the second header moves to 72 with two of them.
  const Block decoy{{}, {}, {12345}, spec.leap_records};
  put_header(out, spec.version, decoy);
  put_block(out, decoy, 4);
  put_header(out, spec.version, data);
  put_block(out, data, 8);
  out.push_back('\n');
  out.insert(out.end(), spec.footer.begin(), spec.footer.end());
  out.push_back('\n');
  return out;
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace zimbrel::core::test_tzif
