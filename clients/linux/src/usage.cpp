/*
 * Holds the command line's help as one constant text and hands out a view of it, so callers
 * neither copy nor free anything.
 */
#include "usage.hpp"

namespace zimbrel::client {

std::string_view usage_text() {
  // The adjacent literals join into a single string, so each line must bring its own line feed.
  // Being static, the text outlives the call, and the returned view stays valid until the process
  // ends. The account command tests compare error output with this whole text after messages such
  // as "missing <server>".
  static constexpr std::string_view kUsage =
      "zimbrel-drive-client <command>\n"
      "\n"
      "  add-account <server> <email> [--device NAME] [--root DIR] [--totp CODE]\n"
      "              [--mode all-local|save-space]\n"
      "  link-browser <server> [--device NAME] [--root DIR] [--mode all-local|save-space]\n"
      "              link by approving in the browser (Quarnelby accounts, no Drive password)\n"
      "  remove-account <connection> [--keep-files]\n"
      "  list\n"
      "  status [connection] [--watch]\n"
      "  daemon                                keep syncing until SIGTERM/Ctrl-C (alias: run)\n"
      "  service install|uninstall|status      systemd --user unit that runs the daemon at login\n"
      "  sync-now [connection] [--wait]\n"
      "  pause [connection] | resume [connection]\n"
      "  mode <connection> all-local|save-space\n"
      "  exclusions <connection> show\n"
      "  exclusions <connection> set [--pattern GLOB]... [--max-size BYTES] [--folder PATH]...\n"
      "  pin <path> | unpin <path> | online-only <path>\n"
      "  hydrate <path> | free <path>\n"
      "  search <connection> <query>\n"
      "  conflicts [connection]\n"
      "  version\n"
      "\n"
      "<connection> is the id from 'list' or a unique prefix of it. Paths are inside a sync root.\n"
      "Environment: ZIMBREL_DRIVE_HOME (state), ZIMBREL_DRIVE_PASSWORD,\n"
      "ZIMBREL_DRIVE_SECRETS=auto|secret-service|file (where device tokens are kept).\n";
  return kUsage;
}

}  // namespace zimbrel::client
