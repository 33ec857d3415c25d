/*
 * Keeps, under one mutex, the highest log position noted per node, which readers compare with the
 * position their page was read at.
 */
#include "remote/own_commits.hpp"

#include <algorithm>

namespace zimbrel::core::remote {

void OwnCommits::note(const Uuid& space, const Uuid& node, std::uint64_t seq) {
  if (seq == 0) return;
  std::lock_guard lock(mu_);
  Commit& commit = commits_[node];
  commit.space = space;
  // The maximum keeps a late note of 5 from lowering a stored 9.
  commit.seq = std::max(commit.seq, seq);
}

bool OwnCommits::after(const Uuid& node, std::uint64_t seq) const {
  std::lock_guard lock(mu_);
  const auto it = commits_.find(node);
  return it != commits_.end() && it->second.seq > seq;
}

void OwnCommits::forget_through(const Uuid& space, std::uint64_t seq) {
  std::lock_guard lock(mu_);
  std::erase_if(commits_, [&](const auto& entry) {
    return entry.second.space == space && entry.second.seq <= seq;
  });
}

}  // namespace zimbrel::core::remote
