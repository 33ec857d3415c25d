// Entries a page left in the sync root without the rows it would have committed (the process
// ended inside it, or the page could not take them back): placeholders the engine made (mode 000
// and the "placeholder" state attribute) and folders holding nothing but those. They are the
// engine's own, not the user's, and may be replaced, reused or taken back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "values/timestamp.hpp"

namespace zimbrel::core::local {

// Whether the entry at `path` (below `root`, no link followed on the way or at the end) is a
// placeholder of the engine of `size` bytes and modification time `mtime`: a regular file with
// mode 000 (so never written to by its owner), no data (nor by a program that runs as root) and
// the state attribute "placeholder". Any failure, a file system without attributes included,
// answers false.
bool is_leftover_placeholder(const std::filesystem::path& root, const std::filesystem::path& path,
                             std::uint64_t size, Micros mtime);

// Whether the entry at `path` is a folder that holds only such placeholders (of any size and
// time, empty ones of any mode included) and folders of the same kind, down to 64 levels; an
// empty folder is one. Any failure answers false.
bool is_leftover_folder(const std::filesystem::path& root, const std::filesystem::path& path);
// Whether an inode number is one the caller knows (an item's entry).
using KnownEntry = std::function<bool(std::uint64_t file_id)>;

// The same, holding at least one placeholder somewhere below: what a page made, where empty
// folders alone may be the user's new ones. An entry below that `known` names makes it no
// leftover: the user moved a synced item into new folders.
bool is_leftover_folder_of_placeholders(const std::filesystem::path& root,
                                        const std::filesystem::path& path,
                                        const KnownEntry& known = {});

// Whether the entry at `path` still is the placeholder a page made of `size` bytes and time
// `mtime`: as is_leftover_placeholder, an empty one (made writable) of any mode included.
bool is_made_placeholder(const std::filesystem::path& root, const std::filesystem::path& path,
                         std::uint64_t size, Micros mtime);

// Whether the entry at `path` is a placeholder the engine made of `size` bytes that nothing was
// written into since: a regular file of that size with the state attribute "placeholder" that
// holds no data, or (where the file system keeps no file sparse) has mode 000 and time `mtime`.
// Its times may have been set since: no content comes of that. Any failure answers false.
bool is_unwritten_placeholder(const std::filesystem::path& root, const std::filesystem::path& path,
                              std::uint64_t size, Micros mtime);

// Takes back what a page that rolled back made: the placeholder at `path` when it still is as
// made (checked and removed through one opened parent), or the folder at `path` when it is
// empty. Anything else, and any failure, leaves the entry alone.
void remove_made_placeholder(const std::filesystem::path& root, const std::filesystem::path& path,
                             std::uint64_t size, Micros mtime);
void remove_made_folder(const std::filesystem::path& root, const std::filesystem::path& path);
// Removes the placeholder at `path` when it still is one the engine made of `size` (> 0) bytes
// and time `mtime` and holds no data: it stands for no content of this device. Anything else, an
// entry someone wrote into included, and any failure, leaves the entry alone.
void remove_unwritten_placeholder(const std::filesystem::path& root,
                                  const std::filesystem::path& path, std::uint64_t size,
                                  Micros mtime);

}  // namespace zimbrel::core::local
