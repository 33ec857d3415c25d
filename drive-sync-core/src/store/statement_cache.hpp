#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3_stmt;

namespace zimbrel::core::store {

// A connection's idle prepared statements keyed by their SQL text, at most `capacity` of them;
// beyond that the least recently used one is finalized. A statement in use is not in the cache:
// `take` hands it out and the statement's owner gives it back (reset) when done. Not thread-safe:
// it lives inside its connection, which only one thread uses at a time.
class StatementCache {
 public:
  struct Entry {
    std::string sql;
    sqlite3_stmt* stmt = nullptr;
  };

  explicit StatementCache(std::size_t capacity) : capacity_(capacity) {}
  ~StatementCache();  // finalizes every idle statement
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // Removes and returns the idle statement prepared from exactly `sql`, if there is one.
  std::optional<Entry> take(std::string_view sql);
  // Stores a reset statement as the most recently used; replaces an idle one of the same text.
  void give_back(Entry entry);
  // Finalizes every idle statement.
  void clear();

  std::size_t size() const { return order_.size(); }
  bool contains(std::string_view sql) const { return index_.contains(sql); }

  // Statements handed out and not yet given back; must be 0 when the connection closes.
  std::size_t outstanding() const { return outstanding_; }
  void note_handed_out() { ++outstanding_; }
  void note_dropped() { --outstanding_; }

 private:
  struct ViewHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Order = std::list<Entry>;  // front: most recently used

  void erase(Order::iterator it);

  const std::size_t capacity_;
  Order order_;
  // Keys view the strings inside order_'s nodes, which never move.
  std::unordered_map<std::string_view, Order::iterator, ViewHash, std::equal_to<>> index_;
  std::size_t outstanding_ = 0;
};

}  // namespace zimbrel::core::store
