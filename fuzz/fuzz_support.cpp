/*
 * Holds what the targets share: the table they register in, the reader that cuts an input into
 * values, and the allocation watch. Registrations fill the table during static initialization,
 * before main looks a target up. Allocation hooks, the sanitizer's or the replaced operator new,
 * report sizes to per-thread state that counts them only while a watch is alive.
 */
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>

#include "fuzz_target.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZIMBREL_FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ZIMBREL_FUZZ_ASAN 1
#endif

namespace zimbrel::fuzz {
namespace {

// Per thread, so allocations made on other threads do not count towards a watch.
thread_local bool watching = false;
thread_local std::size_t largest_allocation = 0;

void note_allocation(std::size_t size) {
  if (watching && size > largest_allocation) largest_allocation = size;
}

// A function-local static is built on first use, so a registration in another source file can run
// before this file's own statics are initialized.
std::map<std::string_view, TargetFn>& registry() {
  static std::map<std::string_view, TargetFn> targets;
  return targets;
}

}  // namespace

void check_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
  std::abort();
}

std::uint8_t InputReader::u8() {
  if (rest_.empty()) return 0;
  const std::uint8_t v = rest_[0];
  rest_ = rest_.subspan(1);
  return v;
}

std::uint16_t InputReader::u16() {
  // Read in its own statement because the operands of | have no fixed evaluation order. Bytes 01
  // 02 give 0x0102 = 258; a lone 01 gives 256, its missing low byte reading as zero.
  const std::uint16_t high = u8();
  return static_cast<std::uint16_t>((high << 8) | u8());
}

std::uint64_t InputReader::u64() {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | u8();
  return v;
}

std::string_view InputReader::text(std::size_t n) {
  const std::size_t take = n < rest_.size() ? n : rest_.size();
  // The view points into the input's own memory, which must outlive it.
  const std::string_view out = as_text(rest_.first(take));
  rest_ = rest_.subspan(take);
  return out;
}

AllocationWatch::AllocationWatch() {
  largest_allocation = 0;
  watching = true;
}

AllocationWatch::~AllocationWatch() { watching = false; }

std::size_t AllocationWatch::largest() const { return largest_allocation; }

// The key is a view, so the name must outlive the table; a repeated name replaces the earlier
// function.
Registration::Registration(std::string_view name, TargetFn fn) { registry()[name] = fn; }

TargetFn find_target(std::string_view name) {
  const auto it = registry().find(name);
  return it == registry().end() ? nullptr : it->second;
}

std::vector<std::string_view> target_names() {
  std::vector<std::string_view> names;
  for (const auto& [name, fn] : registry()) names.push_back(name);
  return names;
}

}  // namespace zimbrel::fuzz

#ifdef ZIMBREL_FUZZ_ASAN
// The sanitizer's allocator reports every allocation to hooks, operator new's included.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*));

namespace {
void malloc_hook(const volatile void*, std::size_t size) { zimbrel::fuzz::note_allocation(size); }
void free_hook(const volatile void*) {}
// The constant exists for its initializer, which installs the hooks at startup.
[[maybe_unused]] const int kHooksInstalled =
    __sanitizer_install_malloc_and_free_hooks(&malloc_hook, &free_hook);
}  // namespace
#else
// Without a sanitizer, every C++ allocation passes here.
void* operator new(std::size_t size) {
  // Noted before malloc, so a huge request counts even if it fails.
  zimbrel::fuzz::note_allocation(size);
  // malloc(0) may return null, which would look like running out of memory.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif
