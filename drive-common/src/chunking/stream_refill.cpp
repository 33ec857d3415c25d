#include "chunking/stream_refill.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace zimbrel::common {
namespace {

// Reads of at least this much once the buffer is refilled (when chunk_max is smaller): one read
// call and one hash update per refill keep the per-call costs small.
constexpr std::size_t kMinRefillBytes = std::size_t{4} << 20;

// Buffers this large are mapped on their own: freed, their pages go back to the system at once
// instead of staying with the allocator of whichever pool thread chunked the file.
constexpr std::size_t kMappedBufferBytes = std::size_t{1} << 20;

}  // namespace

std::expected<void, IoError> StreamBuffer::grow(std::size_t want, std::size_t keep) {
  if (capacity_ >= want) return {};
  std::uint8_t* bigger = nullptr;
  const bool mapped = want >= kMappedBufferBytes;
  if (mapped) {
    void* map = ::mmap(nullptr, want, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (map != MAP_FAILED) bigger = static_cast<std::uint8_t*>(map);
  } else {
    bigger = new (std::nothrow) std::uint8_t[want];
  }
  if (bigger == nullptr) return std::unexpected(IoError::from_errno(ENOMEM));
  if (keep > 0) std::memcpy(bigger, data_, keep);
  release();
  data_ = bigger;
  capacity_ = want;
  mapped_ = mapped;
  return {};
}

void StreamBuffer::release() {
  if (data_ == nullptr) return;
  if (mapped_) {
    ::munmap(data_, capacity_);
  } else {
    delete[] data_;
  }
  data_ = nullptr;
  capacity_ = 0;
}

StreamRefill::StreamRefill(const ReadSome& read, std::size_t chunk_max)
    : read_(read), full_(std::max(2 * chunk_max, chunk_max + kMinRefillBytes)) {}

std::expected<void, IoError> StreamRefill::fill_first(std::uint64_t size_hint) {
  // One byte more than the hint, so that a read of 0 ends an input of the expected size.
  const std::size_t hinted = size_hint < full_ ? static_cast<std::size_t>(size_hint) + 1 : full_;
  if (auto room = buffers_[cur_].grow(hinted, 0); !room) return std::unexpected(room.error());
  auto end = fill(buffers_[cur_], 0, eof_);
  if (!end) return std::unexpected(end.error());
  end_ = *end;
  bytes_read_ = end_;
  return {};
}

std::expected<void, IoError> StreamRefill::read_next(std::size_t keep_from) {
  StreamBuffer& next = buffers_[1 - cur_];
  if (auto room = next.grow(full_, 0); !room) return std::unexpected(room.error());
  const std::size_t kept = end_ - keep_from;
  std::memcpy(next.data(), buffers_[cur_].data() + keep_from, kept);
  auto end = fill(next, kept, next_eof_);
  if (!end) return std::unexpected(end.error());
  next_end_ = *end;
  next_fresh_ = kept;
  return {};
}

void StreamRefill::turn() {
  cur_ = 1 - cur_;
  end_ = next_end_;
  fresh_ = next_fresh_;
  eof_ = next_eof_;
  bytes_read_ += end_ - fresh_;
}

std::expected<std::size_t, IoError> StreamRefill::fill(StreamBuffer& buffer, std::size_t at,
                                                       bool& eof) {
  for (;;) {
    if (at == buffer.capacity()) {
      if (buffer.capacity() >= full_) return at;
      if (auto grown = buffer.grow(full_, at); !grown) return std::unexpected(grown.error());
    }
    const auto got = read_(std::span(buffer.data() + at, buffer.capacity() - at));
    if (!got) {
      if (got.error() == EINTR) continue;
      return std::unexpected(IoError::from_errno(got.error()));
    }
    if (*got == 0) {
      eof = true;
      return at;
    }
    at += std::min(*got, buffer.capacity() - at);
  }
}

}  // namespace zimbrel::common
