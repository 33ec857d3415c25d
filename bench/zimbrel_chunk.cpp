// zimbrel-chunk --min N --avg N --max N FILE
// Runs chunk_file on FILE (no size limit, no expected hash) and prints "OFFSET LENGTH HASH" per
// chunk, then "file HASH BYTES". For comparing chunk boundaries with other FastCDC
// implementations and for timing the whole path from the shell.
#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "chunking/chunk_file.hpp"

namespace {

using zimbrel::common::ChunkedFile;
using zimbrel::common::ChunkFileParams;

// Turns the command line into three chunk sizes and a path, validates the sizes, chunks the file
// and writes the report in one go. Bad arguments or sizes exit with 2, a failure to chunk or to
// write exits with 1. Messages go to stderr, so stdout carries nothing but the report.
constexpr std::string_view kUsage = "usage: zimbrel-chunk --min N --avg N --max N FILE\n";

int usage_error(std::string_view problem) {
  fmt::print(stderr, "zimbrel-chunk: {}\n{}", problem, kUsage);
  return 2;
}

// Accepts plain decimal digits only: from_chars skips no spaces and takes no sign for an unsigned
// type. The whole text must be consumed, so "64k" stops at the k and gives nullopt, as does
// 4294967296, which overflows 32 bits.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::uint32_t> min, avg, max;
  std::optional<std::string> file;
  // A repeated option overwrites its earlier value, whereas a second FILE is refused.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::optional<std::uint32_t>* target = arg == "--min"   ? &min
                                           : arg == "--avg" ? &avg
                                           : arg == "--max" ? &max
                                                            : nullptr;
    if (target != nullptr) {
      // Checked before the index moves on, so that the value read next is a real argument.
      if (i + 1 == argc) return usage_error(fmt::format("{} needs a value", arg));
      *target = parse_u32(argv[++i]);
      if (!*target) return usage_error(fmt::format("{}: not a number: {}", arg, argv[i]));
    } else if (!file && !arg.starts_with("--")) {
      file = arg;
    } else {
      return usage_error(fmt::format("unexpected argument: {}", arg));
    }
  }
  if (!min || !avg || !max || !file) return usage_error("--min, --avg, --max and FILE are needed");

  const ChunkFileParams params{
      .max_file_size = std::numeric_limits<std::uint64_t>::max(),
      .chunk = {.chunk_min = *min, .chunk_avg = *avg, .chunk_max = *max},
  };
  // Checked ahead of chunk_file so that unusable sizes count as a usage error.
  if (auto valid = zimbrel::common::validate_chunk_params(params.chunk); !valid) {
    fmt::print(stderr, "zimbrel-chunk: {}\n",
               zimbrel::common::chunk_params_error_text(valid.error()));
    return 2;
  }
  auto outcome = zimbrel::common::chunk_file(*file, params, std::nullopt);
  if (!outcome) {
    fmt::print(stderr, "zimbrel-chunk: {}\n", outcome.error().text());
    return 1;
  }
  // Without an expected hash the outcome is always Chunked.
  const ChunkedFile& chunked = std::get<ChunkedFile>(*outcome);
  std::string out;
  // Only a capacity estimate, with one extra row for the closing file line; longer rows still fit
  // because the string grows.
  out.reserve(chunked.chunks.size() * 96 + 96);
  for (const auto& c : chunked.chunks) {
    fmt::format_to(std::back_inserter(out), "{} {} {}\n", c.offset, c.len,
                   zimbrel::common::content_hash_hex(c.hash));
  }
  fmt::format_to(std::back_inserter(out), "file {} {}\n",
                 zimbrel::common::content_hash_hex(chunked.content_hash), chunked.meta.size);
  // Output is buffered, so a full disk may show up only at the flush.
  if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
    fmt::print(stderr, "zimbrel-chunk: cannot write the output\n");
    return 1;
  }
  return 0;
}
