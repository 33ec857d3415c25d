// The seeded generator: a list of steps from a seed, a length, the groups of steps allowed and
// the layout of homes and connections. The same inputs give the same list.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "steps.hpp"

namespace zimbrel::scenario {

// Groups of steps. The default set (what CI runs) holds every group; a group whose steps drive
// into a known fault leaves it until that fault is mended ("all" still names every group).
//   files        create, overwrite, append, truncate, patch, editor save, touch, rename, move,
//                case-only rename, delete, mkdir
//   save-space   mode, free, hydrate, pin, unpin, online-only
//   exclusions   a pattern set and cleared, and files it matches
//   pause        pause and resume
//   restarts     SIGTERM and restart, a daemon kept down for a while
//   kill         kill -9 (never on a home that frees files, without kill-free)
//   faults       server errors, lost answers, cut bodies, 503 with Retry-After (JSON bodies)
//   spaces       team spaces added, write and read access given, access removed and given back
//   freed-edits  touch, chmod and write on a freed file
//   kill-free    kill -9 on a home whose connections free files
//   down-moves   renames on a connection whose daemon is down, meeting server moves
//   gone-fresh   a file written since the last quiet point renamed, deleted or replaced
//   bare-errors  429 and 503 without a body
//   holds        requests the server holds until released, a stop meanwhile
//   junk         junk-pattern files (never synced) left in team folders
//   freed-moves  a freed file (or a folder holding one) moved to another space: the engine
//                puts it back (its content is only on the server)
//   touch-races  a touch of a file another connection changes, deletes or moves meanwhile
//   unicode-twins one name in both Unicode forms (composed and decomposed) in one run
//   hydrate-races a hydrate, free or pin of a file another connection changes meanwhile
//   rename-races a rename or move of a file (or a folder holding one) another connection wrote
//                since the last quiet point
//   delete-races a delete of a file another connection wrote since the last quiet point, and a
//                create or rename onto a name deleted since then
//   rewrites     a folder's files deleted and written again within seconds on one connection,
//                while another connection writes in that folder
//   git          git's gc and rebase: many small files that never change made in folders of
//                their own, packed into one file and deleted with their folders, again
//   growing      a file appended to without pause for a few seconds, as a log grows
//   unreadable   a folder one connection's daemon may not read for a while (mode 000; with this
//                group the daemons run without root's power to pass over file permissions)
//   relink       an account removed keeping its files and added again over the same root; a
//                device revoked by the server, then added again the same way
//   server-deletes a folder deleted on the server as another device does, often while a daemon
//                is down with an edit in it
//   killed-frees `free` killed part way while its daemon is down
//   offline-renames while a daemon is down: edits there, folders renamed on the devices that run
//   sparse       a file of several MiB made with its first and last bytes alone written and a
//                hole between, as a disk image or a database file is
struct OpSet {
  std::set<std::string> groups;
  bool has(std::string_view group) const { return groups.count(std::string(group)) != 0; }
};

// "default", "all", or groups joined by commas, each optionally after "+" (added to the set so
// far) or "-" (taken out): "default,+holds", "all,-kill". The error names an unknown group.
bool parse_op_set(std::string_view text, OpSet& out, std::string& error);
std::string op_set_text(const OpSet& set);

// Which home runs each connection: two or three homes, and in some seeds two connections in
// one home's daemon.
struct Layout {
  int homes = 2;
  std::vector<int> home_of;  // by connection
};
Layout layout_for_seed(std::uint64_t seed);

// `count` steps (a Quiet among them every few steps), then a last Quiet.
std::vector<Step> generate_steps(std::uint64_t seed, int count, const OpSet& ops,
                                 const Layout& layout);

// The fault names FaultOn takes, by the group that allows them.
std::vector<std::string_view> fault_names(const OpSet& ops);

}  // namespace zimbrel::scenario
