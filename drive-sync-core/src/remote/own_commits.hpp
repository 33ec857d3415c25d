#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "values/uuid.hpp"

namespace zimbrel::core::remote {

// Where this device's own changes of nodes stand in their spaces' change logs. A page of the
// feed or of a listing is read at one position and applied later: one read before a change this
// device made since tells the node as it was and must not undo that change (the feed brings the
// change itself after it). Kept for the process's life only: a page is never read before a start
// and applied after it. Thread-safe.
class OwnCommits {
 public:
  // This device's change of `node` stands at `seq` in the log of `space`; 0 says nothing.
  void note(const Uuid& space, const Uuid& node, std::uint64_t seq);
  // Whether this device changed `node` after position `seq` of its space's log.
  bool after(const Uuid& node, std::uint64_t seq) const;
  // The feed of `space` has been applied through `seq`: what any later read tells is newer.
  void forget_through(const Uuid& space, std::uint64_t seq);

 private:
  struct Commit {
    Uuid space;
    std::uint64_t seq = 0;
  };
  mutable std::mutex mu_;
  std::map<Uuid, Commit> commits_;
};

}  // namespace zimbrel::core::remote
