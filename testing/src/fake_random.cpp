/*
 * Fills buffers with repeatable bytes: scripted values are used up first, then a stream computed
 * from the seed. A test can also make fills fail.
 */
#include "fake_random.hpp"

namespace zimbrel::testing {

void FakeRandom::script(std::vector<std::uint64_t> values) {
  std::lock_guard lock(mu_);
  scripted_.insert(scripted_.end(), values.begin(), values.end());
}

void FakeRandom::set_failing(bool failing) {
  std::lock_guard lock(mu_);
  failing_ = failing;
}

// The caller holds mu_. Scripted draws leave seed_state_ alone, so the seeded stream later goes on
// where it stopped.
std::uint64_t FakeRandom::draw_locked() {
  if (!scripted_.empty()) {
    auto v = scripted_.front();
    scripted_.pop_front();
    return v;
  }
  // splitmix64: small, and every seed gives a well-spread stream.
  std::uint64_t z = (seed_state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

bool FakeRandom::fill(std::span<std::uint8_t> out) {
  std::lock_guard lock(mu_);
  ++fills_;
  // A failed fill is counted, but leaves the buffer untouched and uses up no scripted value.
  if (failing_) return false;
  for (std::size_t i = 0; i < out.size(); i += 8) {
    // Each draw gives up to 8 bytes, lowest first. A 12-byte buffer takes two draws and drops the
    // upper 4 bytes of the second.
    std::uint64_t v = draw_locked();
    for (std::size_t b = 0; b < 8 && i + b < out.size(); ++b) {
      out[i + b] = static_cast<std::uint8_t>(v >> (8 * b));
    }
  }
  return true;
}

std::size_t FakeRandom::fills() const {
  std::lock_guard lock(mu_);
  return fills_;
}

}  // namespace zimbrel::testing
