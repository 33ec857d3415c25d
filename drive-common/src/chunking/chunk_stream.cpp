#include "chunking/chunk_stream.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "chunking/fastcdc.hpp"

namespace zimbrel::common {

std::expected<void, IoError> chunk_stream(const ReadSome& read, const ChunkParams& params,
                                          std::vector<ChunkRecord>& chunks) {
  const CdcMasks masks = fastcdc_masks(params.chunk_avg);
  const std::size_t chunk_max = params.chunk_max;
  const std::size_t capacity = 2 * chunk_max;
  std::unique_ptr<std::uint8_t[]> buffer;
  std::size_t start = 0;  // unconsumed bytes are buffer[start, end)
  std::size_t end = 0;
  std::uint64_t offset = 0;  // file position of buffer[start]
  bool eof = false;
  for (;;) {
    if (!eof && end - start < chunk_max) {
      if (!buffer) buffer = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
      std::memmove(buffer.get(), buffer.get() + start, end - start);
      end -= start;
      start = 0;
      while (end < capacity) {
        const auto got = read(std::span(buffer.get() + end, capacity - end));
        if (!got) {
          if (got.error() == EINTR) continue;
          return std::unexpected(IoError::from_errno(got.error()));
        }
        if (*got == 0) {
          eof = true;
          break;
        }
        end += std::min(*got, capacity - end);
      }
    }
    if (end == start) break;
    const std::span<const std::uint8_t> rest(buffer.get() + start, end - start);
    const std::size_t n = find_cut_point(rest, params.chunk_min, params.chunk_avg, params.chunk_max,
                                         masks.mask_s, masks.mask_l);
    chunks.push_back({blake3_of(rest.first(n)), offset, static_cast<std::uint32_t>(n)});
    start += n;
    offset += n;
  }
  return {};
}

}  // namespace zimbrel::common
