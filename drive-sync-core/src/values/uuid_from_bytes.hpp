#pragma once

// Ids that come out the same for the same bytes, such as a request's key that a retry must
// repeat.

#include <cstdint>
#include <span>

#include "values/uuid.hpp"

namespace zimbrel::core {

// A version-8 UUID (RFC 9562) made of the first bytes of the BLAKE3 hash of `bytes`.
Uuid uuid_from_bytes(std::span<const std::uint8_t> bytes);

}  // namespace zimbrel::core
