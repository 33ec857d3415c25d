/*
 * Tells whether anything but the run's own stamps wrote since a folder was noted, by comparing
 * counters.
 */
#include "engine/scan/scan_ledger.hpp"

#include "store/command_log.hpp"

namespace zimbrel::core::engine {

Result<StampedFolder> ScanLedger::note(store::Connection& conn) const {
  auto version = store::peek_data_version(conn);
  if (!version) return std::unexpected(std::move(version.error()));
  return StampedFolder{
      .total_changes = conn.total_changes(), .own_stamps = own_stamps_, .data_version = *version};
}

Result<bool> ScanLedger::unchanged_since(store::Connection& conn,
                                         const StampedFolder& folder) const {
  // Noted at 100 changes and 5 stamps, 103 and 8 agree; 104 and 8 reveal a foreign write.
  if (conn.total_changes() - folder.total_changes != own_stamps_ - folder.own_stamps) {
    return false;
  }
  // Another connection's commits do not show in total_changes.
  auto version = store::peek_data_version(conn);
  if (!version) return std::unexpected(std::move(version.error()));
  return *version == folder.data_version;
}

}  // namespace zimbrel::core::engine
