/*
 * Finds where an item lies and which pin governs it by following parent_id up to the root folder.
 * walk_links does the work for the overloads of item_path_and_pin, starting from a WalkStart that
 * may already hold rows the caller has read. ItemPathCache keeps the finished walk of a folder, so
 * that a child needs only its own row on top. The paths that come out are as stored;
 * relative_item_path checks their components while it appends them to a base directory.
 */
#include "store/item_path.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

namespace zimbrel::core::store {
namespace {

constexpr std::string_view kSelectLink = "SELECT parent_id, name, pin FROM items WHERE id = ?1";
constexpr std::string_view kSelectParent = "SELECT parent_id FROM items WHERE id = ?1";

}  // namespace

namespace {

// The part of a walk already made from rows read earlier: their names (the item's first), the
// explicit pin found among them and the row to read next (none: the root was reached).
struct WalkStart {
  std::vector<std::string> names;
  std::optional<Pin> found;
  std::optional<std::int64_t> next;
};

std::optional<Pin> explicit_pin(Pin pin) {
  if (pin == Pin::AlwaysLocal || pin == Pin::OnlineOnly) return pin;
  return std::nullopt;
}

// Adds a row read earlier in the caller's transaction to the walk.
void take_row(WalkStart& start, const ItemRow& row) {
  start.names.push_back(row.name);
  // The nearest explicit pin wins: an OnlineOnly item in an AlwaysLocal folder gives OnlineOnly.
  if (!start.found) start.found = explicit_pin(row.pin);
  // Each row overwrites this, so rows must be taken from the item upward; the last one says where
  // the walk goes on.
  start.next = row.parent_id;
}

// The walk of `item_id` on from `start`, with the number of rows it read in all.
Result<ItemPathAndPin> walk_links(Connection& conn, std::int64_t item_id, WalkStart start,
                                  std::size_t& depth) {
  std::vector<std::string>& names = start.names;
  std::optional<Pin>& found = start.found;
  // Rows handed in may already end at a root folder; then no statement is prepared.
  if (start.next) {
    auto st = conn.prepare(kSelectLink);
    if (!st) return std::unexpected(std::move(st.error()));
    names.reserve(8);
    std::int64_t current = *start.next;
    for (;;) {
      // There is one name for each row taken, those handed in included: a chain of 512 rows
      // passes, and a 513th is refused before it is read.
      if (names.size() >= kMaxItemDepth) {
        return fail(
            CoreError::invalid_input(fmt::format("item {}: parent chain too deep", item_id)));
      }
      // One statement serves the whole walk, and SQLite refuses new bindings on a stepped
      // statement until it is reset.
      st->reset();
      st->bind(1, current);
      auto row = st->step();
      if (!row) return std::unexpected(std::move(row.error()));
      // When the item itself has no row, both numbers in the message are its own id.
      if (!*row) {
        return fail(
            CoreError::not_found(fmt::format("item {} (ancestor of {})", current, item_id)));
      }
      auto parent = st->get<std::optional<std::int64_t>>(0);
      if (!parent) return std::unexpected(std::move(parent.error()));
      auto name = st->get<std::string>(1);
      if (!name) return std::unexpected(std::move(name.error()));
      auto pin = st->get<std::int64_t>(2);
      if (!pin) return std::unexpected(std::move(pin.error()));
      names.push_back(std::move(*name));
      // 1 and 2 are AlwaysLocal and OnlineOnly. Another stored number counts as no pin and does
      // not fail the walk.
      if (!found && (*pin == 1 || *pin == 2)) found = static_cast<Pin>(*pin);
      if (!*parent) break;
      current = **parent;
    }
  }
  depth = names.size();
  // Joined as text: path's operator/ would let a name starting with "/" replace what came before.
  std::string joined;
  // The names were gathered from the item upward, so a.txt, docs, Root is joined from the back as
  // Root/docs/a.txt.
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (it != names.rbegin()) joined += '/';
    joined += *it;
  }
  return ItemPathAndPin{std::filesystem::path(std::move(joined)), found};
}

}  // namespace

Result<ItemPathAndPin> item_path_and_pin(Connection& conn, std::int64_t item_id) {
  std::size_t depth = 0;
  return walk_links(conn, item_id, WalkStart{.next = item_id}, depth);
}

Result<ItemPathAndPin> item_path_and_pin(Connection& conn, const ItemRow& row) {
  WalkStart start;
  take_row(start, row);
  std::size_t depth = 0;
  return walk_links(conn, row.id, std::move(start), depth);
}

Result<ItemPathAndPin> item_path_and_pin(Connection& conn, const ItemRow& row,
                                         const ItemRow& parent) {
  WalkStart start;
  take_row(start, row);
  take_row(start, parent);
  std::size_t depth = 0;
  return walk_links(conn, row.id, std::move(start), depth);
}

Result<const ItemPathCache::Folder*> ItemPathCache::folder_walk(Connection& conn,
                                                                std::int64_t folder_id) {
  auto found = folders_.find(folder_id);
  if (found == folders_.end()) {
    Folder folder;
    // Only a finished walk is stored; after an error the next call for this folder walks again.
    auto walked = walk_links(conn, folder_id, WalkStart{.next = folder_id}, folder.depth);
    if (!walked) return std::unexpected(std::move(walked.error()));
    folder.path = std::move(walked->path).native();
    folder.pin = walked->pin;
    found = folders_.emplace(folder_id, std::move(folder)).first;
  }
  // The address stays good while the map grows, since a rehash of an unordered_map does not move
  // its elements.
  return &found->second;
}

Result<ItemPathAndPin> ItemPathCache::walk(Connection& conn, const ItemRow& row) {
  // A root folder, or a parent chain that fails or reaches the limit here: the plain walk, which
  // also gives the error exactly as it would have been.
  if (!row.parent_id) return item_path_and_pin(conn, row.id);
  auto parent = folder_walk(conn, *row.parent_id);
  if (!parent) return item_path_and_pin(conn, row.id);
  // A parent walked in 511 rows leaves room for this one; a parent walked in 512 does not.
  if ((*parent)->depth + 1 > kMaxItemDepth) return item_path_and_pin(conn, row.id);
  std::string joined = (*parent)->path;
  joined += '/';
  joined += row.name;
  // The folder's pin applies unless the row has an explicit one, the same nearest-first choice as
  // in walk_links.
  std::optional<Pin> pin = (*parent)->pin;
  if (row.pin == Pin::AlwaysLocal || row.pin == Pin::OnlineOnly) pin = row.pin;
  return ItemPathAndPin{std::filesystem::path(std::move(joined)), pin};
}

Result<ItemPathAndPin> ItemPathCache::folder(Connection& conn, std::int64_t folder_id) {
  auto walked = folder_walk(conn, folder_id);
  if (!walked) return std::unexpected(std::move(walked.error()));
  return ItemPathAndPin{std::filesystem::path((*walked)->path), (*walked)->pin};
}

Result<bool> is_same_or_ancestor(Connection& conn, std::int64_t candidate, std::int64_t start) {
  // Answered before any read, so an id equal to itself gives true even without a row.
  if (candidate == start) return true;
  auto st = conn.prepare(kSelectParent);
  if (!st) return std::unexpected(std::move(st.error()));
  std::int64_t current = start;
  // Each pass reads one row and compares the parent it names, and the bound ends the walk if the
  // parents form a cycle.
  for (std::size_t step = 0; step < kMaxItemDepth; ++step) {
    st->reset();
    st->bind(1, current);
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return false;
    auto parent = st->get<std::optional<std::int64_t>>(0);
    if (!parent) return std::unexpected(std::move(parent.error()));
    if (!*parent) return false;
    current = **parent;
    if (current == candidate) return true;
  }
  return false;
}

Result<std::filesystem::path> item_path(Connection& conn, std::int64_t item_id) {
  auto walked = item_path_and_pin(conn, item_id);
  if (!walked) return std::unexpected(std::move(walked.error()));
  return std::move(walked->path);
}

Result<std::filesystem::path> relative_item_path(const std::filesystem::path& base,
                                                 const std::filesystem::path& item_path) {
  const std::string& text = item_path.native();
  auto unsafe = [&] {
    return fail(CoreError::invalid_input(fmt::format("unsafe item path {}", text)));
  };
  // Refused here because the loop below skips empty components and would quietly turn /a into a.
  if (!text.empty() && text.front() == '/') return unsafe();
  std::filesystem::path out = base;
  bool appended = false;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t cut = rest.find('/');
    const std::string_view part = rest.substr(0, cut);
    // The text a//b/ gives a, then an empty part, then b, and the loop ends with nothing left.
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (part.empty() || part == ".") continue;
    // A NUL would end the name early at every system call and so name another entry.
    if (part == ".." || part.find('\0') != std::string_view::npos) return unsafe();
    // A part holds no slash, so appending it can only extend `out`, not replace it.
    out /= std::filesystem::path(std::string(part));
    appended = true;
  }
  // Without this an empty path or "." would give back `base` itself.
  if (!appended) return fail(CoreError::invalid_input("empty item path"));
  return out;
}

}  // namespace zimbrel::core::store
