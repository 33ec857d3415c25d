// The model: the tree the steps would make if each ran on a device that had seen every step
// before it, what the harness wrote, and the checks of a quiet point against them.
//
// A step whose device saw something else at its paths than the prediction (another device's
// step had not reached it yet) races; its paths become uncertain until the next quiet point.
// There the checks are strict on every certain path (exactly the prediction), and on uncertain
// ones they ask what a sound engine guarantees whatever the order: only written bytes, every
// write that no later step knowingly replaced survives (in place, as a conflict copy or in
// saved changes), and only names the steps made or conflict copies of them.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "trees.hpp"

namespace zimbrel::scenario {

class Model {
 public:
  // From the tree of the first quiet point.
  void rebase(const Tree& now);

  // A step's paths as its device saw them just before it ran (`view`: every entry at or below
  // each path, by composed names); where the prediction differs, the path becomes uncertain.
  void compare(const std::vector<std::string>& paths, const Tree& view);
  // Only whether a folder above a step's path was there.
  void compare_exists(const std::string& path, bool there);
  void uncertain(const std::string& path);

  // A file at `path` now holds `hash`; `before` is what the device held there ("" none).
  void wrote(const std::string& path, const std::string& before, const std::string& hash,
             std::size_t step);
  // wrote, by connection `who`: the same bytes again only set the file's time, which its engine
  // takes as a touch.
  void wrote_by(const std::string& path, const std::string& before, const std::string& hash,
                std::size_t step, int who);
  // Bytes written that are no prediction's (a write into a placeholder): kept, never judged.
  void wrote_aside(const std::string& hash, std::size_t step, const std::string& path);
  // Connection `who` made the freed file at `path` writable: it stands for what is predicted
  // there now.
  void opened_freed(const std::string& path, int who);
  // Connection `who` writes the whole file at `path`, before `wrote`. Over a freed file it made
  // writable, that replaces the content the placeholder stood for, as any save over a file does:
  // its engine sends it as the next version of the file.
  void saving_whole(const std::string& path, int who);
  // Connection `who` writes the file at `path`, before `wrote`. A file it renamed since the last
  // quiet point and writes now is, to an engine that had not sent the rename yet, a delete and a
  // new file: the delete meets another connection's touch of it, and the old name may stay.
  void writing(const std::string& path, int who);
  // Connection `who` made the folder at `path`. Made after it deleted a folder since the last
  // quiet point, it may get the deleted folder's freed inode number, which its engine takes for
  // a move: what another connection kept in the deleted folder may stand in the new one.
  void made_folder(const std::string& path, int who);
  // Only a new time on the file at `path`, by connection `who`. The engine takes it for an edit
  // (it sees a changed file), so another connection's delete of it may find it kept.
  void touched(const std::string& path, int who);
  // `view` is what connection `who` held at and below `path` before it removed it. A raced path
  // at or below `path` leaves the whole of it uncertain.
  void removed(const std::string& path, const Tree& view, int who);
  // Connection `who` made a new file at `path` holding `hash`, then `named` it. Made with the
  // bytes a file it deleted there since the last quiet point held, its engine may not have seen
  // the delete: it finds its file of those bytes in place, unchanged (as after a save of the same
  // bytes), and another device's newer version replaces it. Nothing new to keep then, as
  // `wrote` with the same bytes.
  void created(const std::string& path, const std::string& hash, std::size_t step, int who);
  // Connection `who` puts a new entry at `path` (a create, a rename's target). Where another
  // connection deleted or renamed away that name since the last quiet point, the server may hold
  // it still (the change not sent yet), or `who` may not have seen it yet: the new entry, whole,
  // may stand under a numbered name or as a conflict copy instead.
  void named(const std::string& path, int who);
  // Connection `who` renamed `from` to `to`. `view` is what the device held at and below `from`:
  // a never-synced file there that takes a name that syncs is a new file with what it held.
  void renamed(const std::string& from, const std::string& to, const Tree& view, int who);
  // An entry moved from `from` to `to` in another space that its engine puts back at `from`:
  // until the next quiet point a step at or below `to` may land below `from` instead.
  void put_back(const std::string& from, const std::string& to);
  // A step's path: at or below a pending put-back's new place, it and its old place race.
  void near_put_back(const std::string& path);
  // The server deleted the folder at `path`, as another device would. What connections whose
  // daemon was down changed below it since (`kept`, files) is only on their disks: a sound engine
  // keeps that change, alone with the folders above it, when it starts; the rest is gone for good.
  // `server` is what the server held at and below `path` just before: where it differs from the
  // prediction elsewhere than `kept`, a change was on its way there (a write a running daemon had
  // not sent yet) and races the delete, which leaves the folder uncertain.
  void deleted_on_server(const std::string& path, const std::set<std::string>& kept,
                         const Tree& server);
  // A step's path: at or below a folder the server deleted since the last quiet point, the step
  // races that delete's way to its device, and the folder becomes uncertain.
  void near_server_delete(const std::string& path);
  // A connection's account was removed keeping its files (`disk`, as its database saw them) and
  // added again over them while the server held `server`. Its first sync cannot tell whose change
  // a difference is: where the two differ, and where the server lags the prediction (work of
  // others in flight), a conflict copy or what was deleted there coming back are both sound.
  void relinked(const Tree& disk, const Tree& server);
  // A space folder whose access went (its content leaves the devices; what changed there since
  // the last quiet point may stand in the personal space's conflicts folder) or came back.
  void space_gone(const std::string& root);
  void space_back(const std::string& root);

  // The first broken checks at a quiet point, as "check: detail" lines; empty when all hold.
  // `now` is the agreed tree (the server's, which every device matched), `found` every hash
  // present anywhere a write may survive (every device's tree, saved changes, the server's
  // spaces the account lost), `skip_excluded` leaves out paths an exclusion keeps apart.
  std::vector<std::string> check(const Tree& now, const std::set<std::string>& found,
                                 bool skip_excluded) const;

  // Every hash the harness wrote, and those of the first tree.
  const std::set<std::string>& hashes() const { return hashes_; }
  const Tree& predicted() const { return predicted_; }

 private:
  struct Write {
    std::string hash;
    std::set<std::string> lineage;  // the paths it had, following renames
    std::size_t step = 0;
    bool replaced = false;
  };
  bool covered(const std::string& path) const;
  // The paths touched by a connection other than `who` since the last quiet point of files that
  // stand at or below `path` now, following the renames since.
  std::vector<std::string> touched_elsewhere(const std::string& path, int who) const;
  bool plausible_name(const std::string& path) const;
  // Whether what is predicted at `path`, at or below a name taken at once, stands under one of
  // that name's numbered twins or conflict copies instead.
  bool kept_under_another_name(const std::string& path, const Tree& now) const;
  void replace_known(const std::string& path, const std::string& hash);

  Tree predicted_;
  Tree base_;                    // the tree of the last quiet point
  bool kept_from_lost_ = false;  // changes in a space gone since then may be kept aside
  std::set<std::string> uncertain_;
  std::vector<Write> writes_;
  std::vector<std::pair<std::string, std::string>> renames_;    // since the last quiet point
  std::vector<std::pair<std::string, std::string>> put_backs_;  // since then, (from, to)
  std::map<std::string, std::set<int>> touched_;                // since then, by whom
  std::map<std::string, std::set<int>> deleted_;                // since then, by whom
  std::map<std::string, std::set<int>> deleted_folders_;        // the folders among them
  std::map<std::string, std::set<int>> renamed_away_;           // since then, by whom
  // Since then, by new path and renaming connection: the names it left and those touched elsewhere.
  std::map<std::pair<std::string, int>, std::set<std::string>> renamed_touched_;
  // Since then, by file path and connection: what the files that connection deleted there held.
  std::map<std::pair<std::string, int>, std::set<std::string>> deleted_files_;
  std::set<std::string> taken_at_once_;   // names taken just after another connection's delete
  std::set<std::string> server_deleted_;  // folders the server deleted since the last quiet point
  // Freed files made writable since the last quiet point: by whom, what each stood for.
  std::map<std::pair<std::string, int>, std::string> opened_freed_;
  std::set<std::string> hashes_;
  // Every name a step made or the first tree held, those of the workloads outside the pools too.
  std::set<std::string> made_names_;
};

}  // namespace zimbrel::scenario
