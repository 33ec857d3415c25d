// Builds TZif files byte by byte for the local-time tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zimbrel::core::test_tzif {

struct TzifSpec {
  char version = '2';  // '\0', '1', '2', '3' or '4'
  std::vector<std::int64_t> times;
  std::vector<std::uint8_t> indices;
  std::vector<std::int32_t> offsets;  // the UTC offset of each local time type
  std::uint32_t leap_records = 0;     // written, never read: they only move the blocks
  std::string footer;                 // version 2 and later: written between two newlines
};

// A whole file. Version 2 and later carry a decoy first block whose one type is 12345 s, so
// a reader that takes the wrong block is caught.
std::vector<std::uint8_t> build_tzif(const TzifSpec& spec);

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

}  // namespace zimbrel::core::test_tzif
