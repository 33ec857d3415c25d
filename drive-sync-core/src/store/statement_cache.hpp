#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3_stmt;

namespace zimbrel::core::store {

// A connection's prepared statements keyed by their SQL text, at most `capacity` idle ones;
// beyond that the least recently used idle one is finalized. A statement stays in its slot while
// in use, so taking and giving it back costs one lookup of the text and no allocation. Not
// thread-safe: it lives inside its connection, which only one thread uses at a time.
class StatementCache {
 private:
  struct Slot;

 public:
  // A statement handed out. Without a slot it is not kept: give_back finalizes it.
  struct Entry {
    sqlite3_stmt* stmt = nullptr;
    Slot* slot = nullptr;
  };

  explicit StatementCache(std::size_t capacity) : capacity_(capacity) {}
  ~StatementCache();  // finalizes every idle statement
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // The idle statement prepared from exactly `sql`, now in use, if there is one.
  std::optional<Entry> take(std::string_view sql);
  // Hands out `stmt`, just prepared from `sql`: kept in a slot of its own when the text has none
  // (and the cache keeps any), else finalized when given back.
  Entry adopt(std::string_view sql, sqlite3_stmt* stmt);
  // Takes back a reset statement as the most recently used one.
  void give_back(Entry entry);
  // Finalizes every idle statement.
  void clear();

  // Idle statements.
  std::size_t size() const { return idle_; }
  // Whether an idle statement of this text is kept.
  bool contains(std::string_view sql) const;

  // Statements handed out and not yet given back; must be 0 when the connection closes.
  std::size_t outstanding() const { return outstanding_; }
  void note_handed_out() { ++outstanding_; }
  void note_dropped() { --outstanding_; }

 private:
  struct ViewHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Order = std::list<Slot>;  // front: most recently used
  struct Slot {
    std::string sql;
    sqlite3_stmt* stmt = nullptr;
    bool busy = false;
    Order::iterator self;
  };

  void erase(Order::iterator it);
  void trim();

  const std::size_t capacity_;
  Order order_;
  // Keys view the strings inside order_'s nodes, which never move.
  std::unordered_map<std::string_view, Order::iterator, ViewHash, std::equal_to<>> index_;
  std::size_t idle_ = 0;
  std::size_t outstanding_ = 0;
};

}  // namespace zimbrel::core::store
