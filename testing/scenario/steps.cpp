/*
 * Turns steps into readable lines and into the file content they write. Names come from one table,
 * which step_text combines with the fields that matter for each operation. Content depends on seed
 * and size alone, so the expected bytes can be made again at any time instead of being stored.
 */
#include "steps.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace zimbrel::scenario {
namespace {

struct OpInfo {
  Op op;
  std::string_view name;
};

// An operation without a row here gets the name "?", and a new row needs the array size raised
// too. Names are not unique: Delete and ServerDelete are both "delete", and only the "conn" or
// "server" prefix from step_text tells them apart.
constexpr std::array<OpInfo, 40> kOps = {{
    {Op::Create, "create"},
    {Op::Overwrite, "overwrite"},
    {Op::Append, "append"},
    {Op::Truncate, "truncate"},
    {Op::Patch, "patch"},
    {Op::EditorSave, "editor-save"},
    {Op::Touch, "touch"},
    {Op::Rename, "rename"},
    {Op::Delete, "delete"},
    {Op::Mkdir, "mkdir"},
    {Op::TouchFreed, "touch-freed"},
    {Op::ChmodWriteFreed, "chmod-write-freed"},
    {Op::Grow, "grow"},
    {Op::Lock, "lock"},
    {Op::Unlock, "unlock"},
    {Op::SaveSpace, "mode-save-space"},
    {Op::AllLocal, "mode-all-local"},
    {Op::Free, "free"},
    {Op::Hydrate, "hydrate"},
    {Op::Pin, "pin"},
    {Op::Unpin, "unpin"},
    {Op::OnlineOnly, "online-only"},
    {Op::ExcludeSet, "exclusions-set"},
    {Op::ExcludeClear, "exclusions-clear"},
    {Op::Pause, "pause"},
    {Op::Resume, "resume"},
    {Op::Stop, "stop"},
    {Op::Kill, "kill-9"},
    {Op::Start, "start"},
    {Op::Settle, "settle"},
    {Op::FaultOn, "fault-on"},
    {Op::FaultOff, "fault-off"},
    {Op::AddSpace, "add-space"},
    {Op::Grant, "grant"},
    {Op::Revoke, "revoke"},
    {Op::ServerDelete, "delete"},
    {Op::RevokeDevice, "revoke-device"},
    {Op::Relink, "relink"},
    {Op::KilledFree, "killed-free"},
    {Op::Quiet, "quiet"},
}};

// The path as a quoted text, its bytes as they are but quotes and backslashes escaped.
std::string quoted_path(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    // The path a"b comes out as "a\"b", so a quote inside a path can't be taken for its end.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// SplitMix64: the state moves on by a fixed amount and a mixed copy is returned. It uses only
// wrapping 64-bit unsigned arithmetic, so a seed gives the same sequence on each platform.
std::uint64_t next(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

}  // namespace

std::string_view op_name(Op op) {
  for (const OpInfo& info : kOps) {
    if (info.op == op) return info.name;
  }
  return "?";
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new operation. The return after it serves only values without a case.
std::string step_text(const Step& step) {
  const std::string_view name = op_name(step.op);
  switch (step.op) {
    case Op::Create:
    case Op::Overwrite:
    case Op::EditorSave:
      // A sparse Create with seed 7 reads: conn 0 create "a.txt" 10000 B sparse #7. The seed and
      // size shown are enough to rebuild the bytes.
      return fmt::format("conn {} {} {} {} B{} #{}", step.who, name, quoted_path(step.path),
                         step.size, step.arg == kSparse ? " sparse" : "", step.seed);
    case Op::Append:
    case Op::Truncate:
    case Op::Patch:
      return fmt::format("conn {} {} {} {} B", step.who, name, quoted_path(step.path), step.size);
    case Op::Grow:
      return fmt::format("conn {} grow {} by {} pieces #{}", step.who, quoted_path(step.path),
                         step.size, step.seed);
    case Op::Touch:
    case Op::Delete:
    case Op::Mkdir:
    case Op::TouchFreed:
    case Op::ChmodWriteFreed:
    case Op::Free:
    case Op::Hydrate:
    case Op::Pin:
    case Op::Unpin:
    case Op::OnlineOnly:
    case Op::Lock:
    case Op::Unlock:
      return fmt::format("conn {} {} {}", step.who, name, quoted_path(step.path));
    case Op::Rename:
      return fmt::format("conn {} rename {} -> {}", step.who, quoted_path(step.path),
                         quoted_path(step.to));
    case Op::KilledFree:
      return fmt::format("conn {} free {} killed after {} ms", step.who, quoted_path(step.path),
                         step.size);
    case Op::Relink:
      return fmt::format("conn {} remove-account --keep-files, add-account again", step.who);
    case Op::RevokeDevice:
      return fmt::format("server revoke-device of conn {}, add-account again", step.who);
    case Op::ServerDelete:
      return fmt::format("server delete {}", quoted_path(step.path));
    case Op::SaveSpace:
    case Op::AllLocal:
    case Op::ExcludeSet:
    case Op::ExcludeClear:
    case Op::Pause:
    case Op::Resume:
      return fmt::format("conn {} {}", step.who, name);
    case Op::Stop:
    case Op::Kill:
    case Op::Start:
      return fmt::format("home {} {}", step.who, name);
    case Op::Settle:
      return fmt::format("settle {} ms", step.size);
    case Op::FaultOn:
      return fmt::format("server fault-on {}", step.arg);
    case Op::FaultOff:
      return "server fault-off";
    case Op::AddSpace:
      return fmt::format("server add-space {}", quoted_path(step.path));
    case Op::Grant:
      return fmt::format("server grant {} {}", step.arg, quoted_path(step.path));
    case Op::Revoke:
      return fmt::format("server revoke {}", quoted_path(step.path));
    case Op::Quiet:
      return "quiet";
  }
  return std::string(name);
}

std::string step_bytes(std::uint64_t seed, std::uint64_t size) {
  // Shorter than the header line: seeded bytes alone.
  std::string out = fmt::format("content #{}\n", seed);
  // For seed 7 the header is 11 bytes: size 11 or less drops it, size 12 keeps it and adds one
  // seeded byte. Size 0 gives an empty string.
  if (out.size() >= size) out.clear();
  out.reserve(size);
  std::uint64_t state = seed;
  // Text-like lines for the small ones, random bytes for the rest: both kinds of chunking input.
  const bool text = size < 64 * 1024;
  while (out.size() < size) {
    const std::uint64_t r = next(state);
    // One draw yields up to eight bytes, lowest first whatever the machine's byte order. The size
    // check stops in the middle of a draw, so the result is exactly `size` long.
    for (int i = 0; i < 8 && out.size() < size; ++i) {
      const auto byte = static_cast<unsigned char>(r >> (8 * i));
      // Remainders 0 to 25 become a to z and 26 a newline: byte 25 gives z, 53 a newline, 54 an a.
      out.push_back(text ? static_cast<char>(byte % 27 == 26 ? '\n' : 'a' + byte % 27)
                         : static_cast<char>(byte));
    }
  }
  return out;
}

std::string created_bytes(const Step& step) {
  std::string out = step_bytes(step.seed, step.size);
  // Needs more than 8192 bytes, or the two ends would meet or overlap and leave no middle to
  // clear. With 10000 bytes, offsets 4096 to 5903 become zeros, which is how a hole reads back;
  // the length stays the same.
  if (step.arg == kSparse && out.size() > 2 * kSparseEnds) {
    std::fill(out.begin() + kSparseEnds, out.end() - kSparseEnds, '\0');
  }
  return out;
}

}  // namespace zimbrel::scenario
