// Whether a file entry met under another name or in another place is an item's file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "store/connection.hpp"
#include "store/item.hpp"
#include "values/core_error.hpp"
#include "values/timestamp.hpp"

namespace zimbrel::core::engine {

// Whether the file entry at `path` (below `root`), of `size` bytes and time `mtime`, still is the
// file `row` recorded: the size and time the row holds, or an unwritten placeholder of that size
// whose time alone was set since (a time changes none of its content). A row with no local size
// recorded matches nothing.
bool is_rows_file(const std::filesystem::path& root, const store::ItemRow& row,
                  const std::filesystem::path& path, std::uint64_t size, Micros mtime);

// Whether the file entry at `path` (below `root`), met under another name or in another place,
// is the engine's placeholder of `row` whatever was written into it since (its judgement,
// marked_file.hpp, follows where it went): it carries the mark, the row's entry was a placeholder
// (the row is no Hydrated one) and no other row holds the row's inode (a reused inode is another
// entry).
Result<bool> is_rows_placeholder(store::Connection& conn, const std::filesystem::path& root,
                                 const store::ItemRow& row, const std::filesystem::path& path);

// Whether the folder at `path` (below `root`), met by the inode of the folder `row` under
// another name or in another place, holds one of the placeholder files of the row's subtree
// where the subtree has it (with its inode, or the mark where none is recorded). The inode of a
// folder the user deleted soon names the next folder made, which holds none of its files; a
// folder moved with freed files holds them. At most a few dozen files are looked for.
Result<bool> holds_rows_placeholders(store::Connection& conn, const std::filesystem::path& root,
                                     const store::ItemRow& row, const std::filesystem::path& path);

// Whether the folder entry of birth time `birth`, met by the inode of the folder `row` under
// another name or in another place, may be that folder: where the birth times of both are known
// they are the same. The inode of a folder the user deleted soon names the next folder made,
// which holds none of its files; its birth time tells it apart.
Result<bool> may_be_rows_folder(store::Connection& conn, const store::ItemRow& row,
                                std::optional<std::int64_t> birth);

}  // namespace zimbrel::core::engine
