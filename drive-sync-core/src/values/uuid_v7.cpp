#include "values/uuid_v7.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "values/timestamp.hpp"

namespace zimbrel::core {
namespace {

using RandomBytes = std::array<std::uint8_t, 10>;

std::atomic<std::uint64_t> g_state{0};

Uuid make_uuid_v7(std::atomic<std::uint64_t>& state, std::uint64_t ms, const RandomBytes& r) {
  // A random start below 2048 in each new millisecond keeps ids hard to guess while leaving
  // at least 2048 steps before the counter carries into the millisecond field.
  const std::uint64_t seed = (static_cast<std::uint64_t>(r[0] & 0x07) << 8) | r[1];
  const std::uint64_t candidate = (ms << 12) | seed;
  std::uint64_t prev = state.load(std::memory_order_relaxed);
  std::uint64_t next = 0;
  do {
    next = candidate > prev ? candidate : prev + 1;
  } while (!state.compare_exchange_weak(prev, next, std::memory_order_relaxed));

  Uuid id;
  const std::uint64_t millis = next >> 12;
  const std::uint64_t counter = next & 0xFFF;
  for (int i = 0; i < 6; ++i) {
    id.bytes[i] = static_cast<std::uint8_t>(millis >> (8 * (5 - i)));
  }
  id.bytes[6] = static_cast<std::uint8_t>(0x70 | (counter >> 8));
  id.bytes[7] = static_cast<std::uint8_t>(counter);
  id.bytes[8] = static_cast<std::uint8_t>(0x80 | (r[2] & 0x3F));
  std::copy(r.begin() + 3, r.end(), id.bytes.begin() + 9);
  return id;
}

RandomBytes system_random() {
  RandomBytes r{};
  ssize_t got = -1;
  do {
    got = getrandom(r.data(), r.size(), 0);
  } while (got < 0 && errno == EINTR);
  // Uniqueness and order come from the counter, so a failed source only costs randomness.
  if (got != static_cast<ssize_t>(r.size())) r.fill(0);
  return r;
}

}  // namespace

std::uint64_t uuid_v7_millis(const timespec& reading) {
  if (reading.tv_sec < 0) return 0;
  const Micros micros = std::min(micros_since_epoch_unclamped(reading), MAX_MICROS);
  return static_cast<std::uint64_t>(micros / 1000);
}

Uuid new_uuid_v7() {
  const RandomBytes r = system_random();
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return make_uuid_v7(g_state, uuid_v7_millis(now), r);
}

UuidV7Generator::UuidV7Generator(Clock clock, Random random)
    : clock_(std::move(clock)), random_(std::move(random)) {}

Uuid UuidV7Generator::next() {
  RandomBytes r{};
  if (!random_(r)) r.fill(0);
  return make_uuid_v7(state_, uuid_v7_millis(clock_()), r);
}

}  // namespace zimbrel::core
