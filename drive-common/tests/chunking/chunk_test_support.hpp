#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "chunking/chunk_params.hpp"
#include "chunking/chunk_stream.hpp"

namespace zimbrel::common::test {

// A file of the test data folder beside this header.
std::filesystem::path test_data(const std::string& name);

std::vector<std::uint8_t> read_all(const std::filesystem::path& path);
void write_all(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
void append(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// The same pseudo-random bytes for the same seed.
std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint64_t seed);

// BLAKE3 of a file as the independent b3sum tool computes it (64 hex digits).
std::string b3sum_hex(const std::filesystem::path& path);

// Serves `data` in pieces whose sizes come from `sizes` in turn; a 0 there is a read that EINTR
// interrupts.
struct PieceReader {
  std::span<const std::uint8_t> data;
  std::vector<std::size_t> sizes;
  std::size_t pos = 0;
  std::size_t turn = 0;
  int fail_errno = 0;  // when set, every read from fail_pos on fails with it
  std::size_t fail_pos = 0;

  std::expected<std::size_t, int> operator()(std::span<std::uint8_t> into);
};

// The chunks of `data` held in memory: find_cut_point from each cut to the end, each chunk
// hashed on its own. The reference that every streaming result must equal.
std::vector<ChunkRecord> chunk_in_memory(std::span<const std::uint8_t> data,
                                         const ChunkParams& params);

}  // namespace zimbrel::common::test
