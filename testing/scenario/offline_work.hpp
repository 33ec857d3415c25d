// What a connection changed while its daemon was down, and whether it may have reached the
// server since.
#pragma once

#include <algorithm>
#include <iterator>
#include <set>
#include <string>

#include "names.hpp"

namespace zimbrel::scenario {

// Files (composed paths) a step changed while the daemon was down are work only the disk holds
// until an engine runs. A command run meanwhile runs the engine itself, which scans and sends for
// as long as the command lasts: what it may have sent races whatever the server does meanwhile.
class OfflineWork {
 public:
  void changed(const std::string& file) { only_here_.insert(file); }
  // Deleted or moved away by the user: no work left at or below `path`.
  void forget(const std::string& path) {
    const auto below = [&](const std::string& f) { return within(f, path); };
    std::erase_if(only_here_, below);
    std::erase_if(maybe_sent_, below);
  }
  // A command ran the engine while the daemon was down.
  void engine_ran() {
    maybe_sent_.insert(only_here_.begin(), only_here_.end());
    only_here_.clear();
  }
  // The daemon started (or the account was added again): everything goes to the server now.
  void clear() {
    only_here_.clear();
    maybe_sent_.clear();
  }
  // Changed since the last engine run, at or below `path`: surely only on the disk.
  std::set<std::string> only_here(const std::string& path) const { return below(only_here_, path); }
  // Changed before a command's engine ran, at or below `path`, and not since.
  std::set<std::string> maybe_sent(const std::string& path) const {
    std::set<std::string> out = below(maybe_sent_, path);
    std::erase_if(out, [&](const std::string& f) { return only_here_.contains(f); });
    return out;
  }

 private:
  static std::set<std::string> below(const std::set<std::string>& files, const std::string& path) {
    std::set<std::string> out;
    std::ranges::copy_if(files, std::inserter(out, out.end()),
                         [&](const std::string& f) { return within(f, path); });
    return out;
  }

  std::set<std::string> only_here_;
  std::set<std::string> maybe_sent_;
};

}  // namespace zimbrel::scenario
