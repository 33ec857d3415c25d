#include "chunking/stream_refill.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace zimbrel::common {
namespace {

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

std::expected<std::size_t, IoError> fill_buffer(const ReadSome& read, StreamBuffer& buffer,
                                                std::size_t at, std::size_t full, bool& eof) {
  for (;;) {
    if (at == buffer.capacity()) {
      if (buffer.capacity() >= full) return at;
      if (auto grown = buffer.grow(full, at); !grown) return std::unexpected(grown.error());
    }
    const auto got = read(std::span(buffer.data() + at, buffer.capacity() - at));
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
