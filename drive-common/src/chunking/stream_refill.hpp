#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "chunking/chunk_stream.hpp"
#include "error/core_error.hpp"

namespace zimbrel::common {

// One of chunk_stream's two read buffers.
class StreamBuffer {
 public:
  StreamBuffer() = default;
  ~StreamBuffer() { release(); }
  StreamBuffer(const StreamBuffer&) = delete;
  StreamBuffer& operator=(const StreamBuffer&) = delete;

  std::uint8_t* data() const { return data_; }
  std::size_t capacity() const { return capacity_; }

  // Room for `want` bytes at least, the first `keep` bytes kept; ENOMEM when there is no memory.
  std::expected<void, IoError> grow(std::size_t want, std::size_t keep);

 private:
  void release();

  std::uint8_t* data_ = nullptr;
  std::size_t capacity_ = 0;
  bool mapped_ = false;
};

// Reads into `buffer` from `at` until it holds `full` bytes or a read returns 0 (sets `eof`), and
// answers how many bytes it holds. A buffer smaller than `full` (sized after a hint) grows when a
// longer input fills it.
std::expected<std::size_t, IoError> fill_buffer(const ReadSome& read, StreamBuffer& buffer,
                                                std::size_t at, std::size_t full, bool& eof);

}  // namespace zimbrel::common
