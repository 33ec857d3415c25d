#pragma once

#include <array>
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

// The read side of chunk_stream: two buffers that take turns. The current one holds what the
// last one left uncut, then one read; the other one is read into while the current one's bytes
// are hashed, so nothing that reads the current buffer sees it written.
class StreamRefill {
 public:
  // `read` must outlive the refill. Each buffer takes max(2 x chunk_max, chunk_max + 4 MiB):
  // fewer than chunk_max bytes carried over and one read.
  StreamRefill(const ReadSome& read, std::size_t chunk_max);

  // Fills the first buffer, sized after the input's expected length; it grows when the input is
  // longer.
  std::expected<void, IoError> fill_first(std::uint64_t size_hint);

  // The current buffer's bytes, and the part of them that its read added.
  std::span<const std::uint8_t> held() const { return {buffers_[cur_].data(), end_}; }
  std::span<const std::uint8_t> fresh() const { return held().subspan(fresh_); }
  // The current buffer ends the input: its read returned 0.
  bool eof() const { return eof_; }
  // Every byte read into the buffers that have been current.
  std::uint64_t bytes_read() const { return bytes_read_; }

  // Before eof: copies the current buffer's bytes from `keep_from` on into the other buffer and
  // reads after them. Writes the other buffer only.
  std::expected<void, IoError> read_next(std::size_t keep_from);
  // After a read_next that succeeded: the other buffer becomes the current one.
  void turn();

 private:
  // Reads into `buffer` from `at` until it holds full_ bytes or a read returns 0 (sets `eof`),
  // and answers how many bytes it holds. A buffer smaller than full_ (sized after a hint) grows
  // when a longer input fills it.
  std::expected<std::size_t, IoError> fill(StreamBuffer& buffer, std::size_t at, bool& eof);

  // Constant after construction.
  const ReadSome& read_;
  const std::size_t full_;

  std::array<StreamBuffer, 2> buffers_;
  std::size_t cur_ = 0;  // the current buffer, which holds [0, end_)
  std::size_t end_ = 0;
  std::size_t fresh_ = 0;  // and read [fresh_, end_)
  bool eof_ = false;
  std::uint64_t bytes_read_ = 0;
  // What read_next put into the other buffer.
  std::size_t next_end_ = 0;
  std::size_t next_fresh_ = 0;
  bool next_eof_ = false;
};

}  // namespace zimbrel::common
