#pragma once

#include <string>
#include <vector>

namespace zimbrel::core::engine {

// The bytes of one chunk as they arrived (network reads, or disk reads of at most 256 KiB), in
// order; their concatenation is the chunk. Never joined into one buffer: each piece is moved on
// to the assembler as it is.
using ChunkPieces = std::vector<std::string>;

}  // namespace zimbrel::core::engine
