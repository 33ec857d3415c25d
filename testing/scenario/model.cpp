#include "model.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "names.hpp"

namespace zimbrel::scenario {
namespace {

// A numbered name's base: "a (2).txt" -> "a.txt".
std::string unnumbered(const std::string& name) {
  const auto open = name.rfind(" (");
  if (open == std::string::npos) return name;
  auto close = open + 2;
  while (close < name.size() && name[close] >= '0' && name[close] <= '9') ++close;
  if (close == open + 2 || close >= name.size() || name[close] != ')') return name;
  return name.substr(0, open) + name.substr(close + 1);
}

bool in_pool(const std::string& name) {
  const std::string base = unnumbered(name);
  // A case-only rename swaps the first letter's case.
  const auto named = [&](std::string_view n) {
    const std::string c = composed(n);
    return c == base || (case_swapped(c) && *case_swapped(c) == base);
  };
  for (const auto& pool : {file_names(), folder_names()}) {
    if (std::any_of(pool.begin(), pool.end(), named)) return true;
  }
  return named(kExcludedName) || std::any_of(kJunkNames.begin(), kJunkNames.end(), named);
}

// Whether `path` is, or lies in, a conflict copy or a numbered twin of a raced name: what an
// engine makes of two devices' entries that met under one name.
bool beside_raced(const std::string& path, const std::set<std::string>& raced_names) {
  for (std::string at = path; !at.empty(); at = parent_of(at)) {
    const std::string name = name_of(at);
    const auto original = conflict_original(name);
    if (original && raced_names.count(unnumbered(*original))) return true;
    if (unnumbered(name) != name && raced_names.count(unnumbered(name))) return true;
  }
  return false;
}

// The keys of `tree` at and below `path`. Not one run of the map from `path` on: a sibling
// such as "docs (2)" sorts between "docs" and "docs/a".
std::vector<std::string> subtree(const Tree& tree, const std::string& path) {
  std::vector<std::string> out;
  if (tree.count(path)) out.push_back(path);
  const std::string below = path + "/";
  for (auto it = tree.lower_bound(below); it != tree.end() && it->first.starts_with(below); ++it) {
    out.push_back(it->first);
  }
  return out;
}

// Whether `path` lies in the personal space's conflicts folder, or in a numbered twin of it (two
// connections that each made the folder at once keep both, one under a numbered name).
bool in_conflicts_folder(const std::string& path) {
  constexpr std::string_view kPersonal = "Mijn bestanden/";
  if (!path.starts_with(kPersonal)) return false;
  const std::string rest = path.substr(kPersonal.size());
  return unnumbered(rest.substr(0, rest.find('/'))) == "Conflicts";
}

std::string describe(const Entry* e) {
  if (e == nullptr) return "nothing";
  return e->folder ? "a folder" : "content " + e->hash.substr(0, 12);
}

}  // namespace

void Model::rebase(const Tree& now) {
  predicted_ = now;
  base_ = now;
  kept_from_lost_ = false;
  uncertain_.clear();
  writes_.clear();
  renames_.clear();
  put_backs_.clear();
  touched_.clear();
  deleted_.clear();
  renamed_away_.clear();
  renamed_touched_.clear();
  deleted_folders_.clear();
  deleted_files_.clear();
  taken_at_once_.clear();
  server_deleted_.clear();
  opened_freed_.clear();
  for (const auto& [path, e] : now) {
    if (!e.folder) hashes_.insert(e.hash);
    made_names_.insert(name_of(composed(path)));
  }
}

void Model::uncertain(const std::string& path) { uncertain_.insert(composed(path)); }

void Model::compare(const std::vector<std::string>& paths, const Tree& view) {
  for (const std::string& raw : paths) {
    const std::string path = composed(raw);
    bool same = true;
    for (const std::string& key : subtree(predicted_, path)) {
      const auto seen = view.find(key);
      if (seen == view.end() || !(seen->second == predicted_.at(key))) same = false;
    }
    for (const std::string& key : subtree(view, path)) {
      if (!predicted_.count(key)) same = false;
    }
    if (!same) uncertain_.insert(path);
  }
}

void Model::compare_exists(const std::string& raw, bool there) {
  const std::string path = composed(raw);
  if (is_space_root(path)) return;
  if ((predicted_.count(path) != 0) != there) uncertain_.insert(path);
}

void Model::replace_known(const std::string& path, const std::string& hash) {
  // A conflict copy beside a path the write had holds that write: the engine set it aside there
  // (a re-linked account's differing file), and what replaces or deletes it replaces the write.
  const auto original = conflict_original(name_of(path));
  const std::string copy_of = original ? parent_of(path) + "/" + *original : std::string();
  for (Write& w : writes_) {
    if (w.replaced || w.hash != hash) continue;
    if (w.lineage.count(path) || (original && w.lineage.count(copy_of))) w.replaced = true;
  }
}

void Model::wrote(const std::string& raw, const std::string& before, const std::string& hash,
                  std::size_t step) {
  const std::string path = composed(raw);
  predicted_[path] = Entry{.folder = false, .hash = hash};
  made_names_.insert(name_of(path));
  // The same bytes again (a cut longer than the file): nothing new to keep.
  if (before == hash) return;
  if (!before.empty()) replace_known(path, before);
  writes_.push_back({.hash = hash, .lineage = {path}, .step = step});
  hashes_.insert(hash);
}

void Model::wrote_by(const std::string& raw, const std::string& before, const std::string& hash,
                     std::size_t step, int who) {
  wrote(raw, before, hash, step);
  if (before == hash) touched(raw, who);
}

void Model::wrote_aside(const std::string& hash, std::size_t step, const std::string& raw) {
  hashes_.insert(hash);
  writes_.push_back({.hash = hash, .lineage = {composed(raw)}, .step = step});
}

void Model::opened_freed(const std::string& raw, int who) {
  const std::string path = composed(raw);
  const auto at = predicted_.find(path);
  if (at != predicted_.end() && !at->second.folder) opened_freed_[{path, who}] = at->second.hash;
}

void Model::saving_whole(const std::string& raw, int who) {
  const std::string path = composed(raw);
  const auto at = opened_freed_.find({path, who});
  if (at == opened_freed_.end()) return;
  replace_known(path, at->second);
  opened_freed_.erase(at);
}

void Model::writing(const std::string& raw, int who) {
  const std::string path = composed(raw);
  for (const auto& [key, touched] : renamed_touched_) {
    if (key.second != who || !within(path, key.first)) continue;
    uncertain_.insert(touched.begin(), touched.end());
  }
}

void Model::made_folder(const std::string& raw, int who) {
  std::string path = composed(raw);
  // Taken for a move of the deleted folder: checked as a rename of it.
  for (const auto& [gone, by] : deleted_folders_) {
    if (by.count(who) && !within(path, gone)) renames_.emplace_back(gone, path);
  }
  while (!path.empty() && !is_space_root(path) && !predicted_.count(path)) {
    predicted_[path] = Entry{.folder = true};
    made_names_.insert(name_of(path));
    path = parent_of(path);
  }
}

void Model::put_back(const std::string& from, const std::string& to) {
  put_backs_.emplace_back(composed(from), composed(to));
}

void Model::near_put_back(const std::string& raw) {
  const std::string path = composed(raw);
  for (const auto& [from, to] : put_backs_) {
    if (!within(path, to)) continue;
    uncertain_.insert(path);
    uncertain_.insert(from + path.substr(to.size()));
  }
}

void Model::touched(const std::string& raw, int who) { touched_[composed(raw)].insert(who); }

std::vector<std::string> Model::touched_elsewhere(const std::string& path, int who) const {
  std::vector<std::string> out;
  for (const auto& [p, by] : touched_) {
    if (by.size() == 1 && by.count(who)) continue;
    // The touch goes with the file through the renames since: the touching engine may not have
    // seen them yet and holds the file at its name from then.
    std::string now = p;
    for (const auto& [from, to] : renames_) {
      if (within(now, from)) now = to + now.substr(from.size());
    }
    if (within(now, path)) out.push_back(p);
  }
  return out;
}

void Model::removed(const std::string& raw, const Tree& view, int who) {
  const std::string path = composed(raw);
  for (const std::string& p : touched_elsewhere(path, who)) {
    uncertain_.insert(path);
    uncertain_.insert(p);
  }
  // A raced entry below: an edit this connection had not seen yet. Its engine keeps that edit by
  // putting the whole folder back from the server, the untouched files in it included.
  const bool raced_below = std::any_of(uncertain_.begin(), uncertain_.end(),
                                       [&](const std::string& u) { return within(u, path); });
  if (raced_below) uncertain_.insert(path);
  for (const auto& [p, e] : view) {
    if (e.folder) continue;
    replace_known(composed(p), e.hash);
    deleted_files_[{composed(p), who}].insert(e.hash);
  }
  const bool folder = std::any_of(view.begin(), view.end(), [&](const auto& seen) {
    return seen.second.folder && composed(seen.first) == path;
  });
  for (const std::string& key : subtree(predicted_, path)) predicted_.erase(key);
  deleted_[path].insert(who);
  if (folder) deleted_folders_[path].insert(who);
}

void Model::created(const std::string& raw, const std::string& hash, std::size_t step, int who) {
  const auto deleted = deleted_files_.find({composed(raw), who});
  const bool same_bytes = deleted != deleted_files_.end() && deleted->second.count(hash) != 0;
  wrote(raw, same_bytes ? hash : "", hash, step);
  named(raw, who);
}

void Model::named(const std::string& raw, int who) {
  const std::string path = composed(raw);
  for (const auto* left : {&deleted_, &renamed_away_}) {
    for (const auto& [p, by] : *left) {
      if ((within(path, p) || within(p, path)) && (by.size() > 1 || !by.count(who))) {
        taken_at_once_.insert(path);
      }
    }
  }
}

bool Model::kept_under_another_name(const std::string& path, const Tree& now) const {
  for (const std::string& taken : taken_at_once_) {
    if (!within(path, taken)) continue;
    const std::string rest = path.substr(taken.size());
    const std::string parent = parent_of(taken);
    const std::string below = parent + "/";
    for (auto it = now.lower_bound(below); it != now.end() && it->first.starts_with(below); ++it) {
      const std::string& twin = it->first;
      if (parent_of(twin) != parent || twin == taken) continue;
      const auto original = conflict_original(name_of(twin));
      if (unnumbered(original ? *original : name_of(twin)) != name_of(taken)) continue;
      const auto moved = now.find(twin + rest);
      if (moved != now.end() && moved->second == predicted_.at(path)) return true;
    }
  }
  return false;
}

void Model::renamed(const std::string& raw_from, const std::string& raw_to, const Tree& view,
                    int who) {
  const std::string from = composed(raw_from);
  const std::string to = composed(raw_to);
  renamed_away_[from].insert(who);
  // A file also written before its engine saw the rename is a delete and a new file to it: the
  // delete meets another connection's touch as any delete does, and the old name may stay.
  const bool written = std::any_of(writes_.begin(), writes_.end(), [&](const Write& w) {
    return std::any_of(w.lineage.begin(), w.lineage.end(),
                       [&](const std::string& l) { return within(l, from); });
  });
  for (const std::string& p : touched_elsewhere(from, who)) {
    if (written) {
      uncertain_.insert(from);
      uncertain_.insert(p);
    } else {
      renamed_touched_[{to, who}].insert({from, p});
    }
  }
  Tree moved;
  for (const std::string& key : subtree(predicted_, from)) {
    moved[to + key.substr(from.size())] = predicted_.at(key);
    predicted_.erase(key);
  }
  // A file no quiet point kept (a junk name is never synced) that takes an ordinary name is a
  // new file there, with what the device held.
  for (const auto& [raw, e] : view) {
    const std::string key = composed(raw);
    if (e.folder || !within(key, from) || !never_synced(key)) continue;
    const std::string target = to + key.substr(from.size());
    if (never_synced(target) || moved.count(target)) continue;
    moved[target] = e;
    hashes_.insert(e.hash);
  }
  predicted_.merge(moved);
  made_names_.insert(name_of(to));
  renames_.emplace_back(from, to);
  for (Write& w : writes_) {
    std::set<std::string> added;
    for (const std::string& l : w.lineage) {
      if (within(l, from)) added.insert(to + l.substr(from.size()));
    }
    w.lineage.merge(added);
  }
}

void Model::deleted_on_server(const std::string& raw, const std::set<std::string>& kept,
                              const Tree& server) {
  const std::string path = composed(raw);
  std::set<std::string> keep;
  for (const std::string& raw_file : kept) {
    const std::string file = composed(raw_file);
    if (!within(file, path) || !predicted_.count(file)) continue;
    for (std::string at = file; within(at, path); at = parent_of(at)) keep.insert(at);
  }
  // A change on its way to the server races the delete: it may go with the folder or stay,
  // with the folders above it, and a device that keeps one makes the folder again, maybe at a
  // numbered name when another device did so first.
  Tree held;
  for (const auto& [p, e] : server) held[composed(p)] = e;
  std::set<std::string> raced;
  for (const std::string& key : subtree(predicted_, path)) {
    const auto seen = held.find(key);
    if (!keep.count(key) && (seen == held.end() || !(seen->second == predicted_.at(key)))) {
      raced.insert(key);
    }
  }
  for (const std::string& key : subtree(held, path)) {
    if (!predicted_.count(key)) raced.insert(key);
  }
  uncertain_.insert(raced.begin(), raced.end());
  if (!raced.empty()) taken_at_once_.insert(path);
  for (const std::string& key : subtree(predicted_, path)) {
    if (keep.count(key)) continue;
    if (!predicted_.at(key).folder) replace_known(key, predicted_.at(key).hash);
    predicted_.erase(key);
  }
  // A name below taken meanwhile races the delete's way to each device.
  constexpr int kServer = -1;
  deleted_[path].insert(kServer);
  server_deleted_.insert(path);
}

void Model::near_server_delete(const std::string& raw) {
  const std::string path = composed(raw);
  for (const std::string& folder : server_deleted_) {
    if (within(path, folder) || within(folder, path)) uncertain_.insert(folder);
  }
}

void Model::relinked(const Tree& disk, const Tree& server) {
  const auto differ = [](const Tree& a, const Tree& b, const std::string& p) {
    const auto x = a.find(p);
    const auto y = b.find(p);
    if (x == a.end() || y == b.end()) return (x == a.end()) != (y == b.end());
    return !(x->second == y->second);
  };
  std::set<std::string> paths;
  for (const Tree* tree : {&disk, &server, static_cast<const Tree*>(&predicted_)}) {
    for (const auto& [p, e] : *tree) paths.insert(composed(p));
  }
  Tree d;
  Tree s;
  for (const auto& [p, e] : disk) d[composed(p)] = e;
  for (const auto& [p, e] : server) s[composed(p)] = e;
  for (const std::string& p : paths) {
    if (differ(d, s, p) || differ(predicted_, s, p)) uncertain_.insert(p);
  }
}

void Model::space_gone(const std::string& root) {
  // What changed there since the last quiet point may not have been sent: its engine keeps it in
  // the personal space's conflicts folder (or the saved changes).
  const auto at = [&](const Tree& tree) {
    Tree out;
    for (const std::string& key : subtree(tree, root)) out.emplace(key, tree.at(key));
    return out;
  };
  if (at(predicted_) != at(base_)) kept_from_lost_ = true;
  for (const std::string& key : subtree(predicted_, root)) predicted_.erase(key);
}

void Model::space_back(const std::string& root) { uncertain_.insert(root); }

bool Model::covered(const std::string& path) const {
  // A raced entry may end up under a folder's name from before or after a rename of it.
  std::vector<std::string> names{path};
  for (const auto& [from, to] : renames_) {
    if (within(path, to)) names.push_back(from + path.substr(to.size()));
    if (within(path, from)) names.push_back(to + path.substr(from.size()));
  }
  for (const std::string& name : names) {
    for (const std::string& u : uncertain_) {
      if (within(name, u) || within(u, name)) return true;
    }
  }
  return false;
}

bool Model::plausible_name(const std::string& path) const {
  const auto made = [&](const std::string& name) {
    return in_pool(name) || made_names_.count(unnumbered(name)) != 0;
  };
  const std::string name = name_of(path);
  if (made(name)) return true;
  const auto original = conflict_original(name);
  return original && made(*original);
}

std::vector<std::string> Model::check(const Tree& now, const std::set<std::string>& found,
                                      bool skip_excluded) const {
  std::vector<std::string> broken;
  const auto skipped = [&](const std::string& path) {
    return never_synced(path) || (skip_excluded && excluded_path(path));
  };
  // Names of uncertain paths, whose conflict copies may stand anywhere (a read-only space's
  // go to the personal space's conflicts folder).
  std::set<std::string> raced_names;
  for (const std::string& u : uncertain_) {
    raced_names.insert(name_of(u));
    // Renamed since, its copies are named after the name it had when the engine made them.
    for (const auto& [from, to] : renames_) {
      if (within(u, from)) raced_names.insert(name_of(to + u.substr(from.size())));
    }
  }

  for (const std::string& taken : taken_at_once_) raced_names.insert(name_of(taken));

  for (const auto& [path, e] : now) {
    if (skipped(path)) continue;
    if (!e.folder && !hashes_.count(e.hash)) {
      broken.push_back(fmt::format("unwritten-bytes: \"{}\" holds content {} that no step wrote",
                                   path, e.hash.substr(0, 12)));
    }
  }
  std::set<std::string> paths;
  for (const auto& [p, e] : now) paths.insert(p);
  for (const auto& [p, e] : predicted_) paths.insert(p);
  for (const std::string& path : paths) {
    if (skipped(path)) continue;
    const auto at = now.find(path);
    const auto want = predicted_.find(path);
    const Entry* got = at == now.end() ? nullptr : &at->second;
    const Entry* expected = want == predicted_.end() ? nullptr : &want->second;
    if (got && expected && *got == *expected) continue;
    const auto original = conflict_original(name_of(path));
    // Edits refused by a read-only space are kept in the personal space's conflicts folder.
    const bool kept_aside = in_conflicts_folder(path) && (!uncertain_.empty() || kept_from_lost_);
    if (covered(path) || kept_aside || (got && !expected && beside_raced(path, raced_names))) {
      if (got && !expected && !kept_aside && !plausible_name(path)) {
        broken.push_back(fmt::format("stray-name: \"{}\" is no name a step made", path));
      }
      continue;
    }
    if (got && !expected) {
      broken.push_back(fmt::format("{}: \"{}\" holds {} where nothing should be",
                                   original ? "false-conflict" : "unexpected-entry", path,
                                   describe(got)));
    } else if (!got) {
      if (kept_under_another_name(path, now)) continue;
      broken.push_back(
          fmt::format("missing-entry: \"{}\" should hold {}", path, describe(expected)));
    } else {
      broken.push_back(fmt::format("wrong-content: \"{}\" holds {}, expected {}", path,
                                   describe(got), describe(expected)));
    }
  }
  for (const Write& w : writes_) {
    if (w.replaced || found.count(w.hash)) continue;
    const bool apart = std::all_of(w.lineage.begin(), w.lineage.end(), skipped);
    if (apart) continue;
    broken.push_back(fmt::format("lost-write: content {} written at step {} (\"{}\") is nowhere",
                                 w.hash.substr(0, 12), w.step, *w.lineage.begin()));
  }
  return broken;
}

}  // namespace zimbrel::scenario
