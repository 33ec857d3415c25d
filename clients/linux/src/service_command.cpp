#include "service_command.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <system_error>

#include "console_text.hpp"
#include "service_unit.hpp"
#include "text_file.hpp"
#include "values/unicode_text.hpp"

namespace zimbrel::client {
namespace {

constexpr std::string_view kUsage = "usage: zimbrel-drive-client service install|uninstall|status";

// How long the manager may take to answer whether it is there.
constexpr std::chrono::seconds kProbeLimit{30};

// Fails, naming what systemctl said, when no systemd user manager answers (a container, a bare
// server, a session without one): nothing can be installed, removed or shown there.
std::expected<void, std::string> user_manager_reachable(const ServiceSettings& settings) {
  ChildCommand probe = systemctl_command(settings);
  probe.args.insert(probe.args.end(), {"show", "--property=Version"});
  auto run = run_captured(probe, std::nullopt, kProbeLimit);
  if (run && run->succeeded()) return {};
  std::string why;
  if (!run) {
    why = run.error().kind == RunFailure::Kind::CannotStart
              ? "cannot run systemctl: " + run.error().system_text()
              : "systemctl did not answer";
  } else if (run->err) {
    why = std::string(core::trim_white_space(core::utf8_lossy(*run->err)));
    why = why.substr(0, why.find('\n'));
  }
  if (why.empty()) why = "systemctl --user failed";
  return std::unexpected(fmt::format("no systemd user manager is reachable ({})", printable(why)));
}

// The Environment lines that give the daemon the home and the token store this process uses:
// set by the user, they must be the unit's too, or its daemon would sync another home. A home
// given as a relative path is made absolute here, from the working folder it was meant for.
std::expected<std::vector<std::string>, std::string> passed_environment(const EnvLookup& env) {
  std::vector<std::string> lines;
  if (auto home = env("ZIMBREL_DRIVE_HOME")) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(*home, ec);
    if (ec) return std::unexpected(system_text(ec.value()));
    auto line = environment_line("ZIMBREL_DRIVE_HOME", absolute.native());
    if (!line) return std::unexpected(line.error());
    lines.push_back(std::move(*line));
  }
  if (auto secrets = env("ZIMBREL_DRIVE_SECRETS")) {
    auto line = environment_line("ZIMBREL_DRIVE_SECRETS", *secrets);
    if (!line) return std::unexpected(line.error());
    lines.push_back(std::move(*line));
  }
  return lines;
}

std::expected<std::filesystem::path, std::string> running_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(system_text(ec.value()));
  return path;
}

// What stood at the unit's path before an install wrote it: put back when the install fails,
// so that a failed install leaves things as they were.
struct EarlierUnit {
  std::filesystem::path path;
  std::optional<std::string> text;  // none: there was no file

  void put_back() const {
    if (text) {
      (void)write_text_file(path, *text);
    } else {
      (void)::unlink(path.c_str());
    }
  }
};

std::expected<void, std::string> install(const ServiceSettings& settings,
                                         const std::filesystem::path& folder) {
  auto exe = running_executable();
  if (!exe) return std::unexpected(exe.error());
  // Checked before anything is written.
  auto exec_start = quote_exec_start(unit_program(settings.env, *exe).native());
  if (!exec_start) return std::unexpected(exec_start.error());
  auto environment = passed_environment(settings.env);
  if (!environment) return std::unexpected(environment.error());
  if (auto reachable = user_manager_reachable(settings); !reachable) {
    return std::unexpected(reachable.error() +
                           "; nothing was changed: run 'zimbrel-drive-client daemon' from your own "
                           "start-up instead");
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(system_text(ec.value()));
  const auto unit = folder / kUnitName;
  EarlierUnit earlier{.path = unit, .text = std::nullopt};
  if (auto text = read_text_file(unit)) earlier.text = std::move(*text);
  if (auto written = write_text_file(unit, unit_text(*exec_start, *environment)); !written) {
    earlier.put_back();
    return std::unexpected(system_text(written.error()));
  }
  if (auto done = run_systemctl(settings, {"daemon-reload"}); !done) {
    earlier.put_back();
    return done;
  }
  if (auto done = run_systemctl(settings, {"enable", "--now", std::string(kUnitName)}); !done) {
    earlier.put_back();
    // The manager read the new unit: it reads what was put back.
    (void)run_systemctl(settings, {"daemon-reload"});
    return done;
  }
  write_whole(stdout, fmt::format("installed {} and started it\nlogs: journalctl --user -u {} -f\n",
                                  printable(unit.native()), kUnitName));
  return {};
}

std::expected<void, std::string> uninstall(const ServiceSettings& settings,
                                           const std::filesystem::path& folder) {
  // Without a manager the unit could not be disabled: the file stays as it is.
  if (auto reachable = user_manager_reachable(settings); !reachable) {
    return std::unexpected(reachable.error() + "; nothing was changed");
  }
  // The unit may be neither installed nor loaded.
  (void)run_systemctl(settings, {"disable", "--now", std::string(kUnitName)});
  const auto unit = folder / kUnitName;
  if (::unlink(unit.c_str()) != 0 && errno != ENOENT) return std::unexpected(system_text(errno));
  if (auto done = run_systemctl(settings, {"daemon-reload"}); !done) return done;
  write_whole(stdout, fmt::format("removed {}\n", printable(unit.native())));
  return {};
}

}  // namespace

ChildCommand systemctl_command(const ServiceSettings& settings) {
  ChildCommand command{settings.systemctl, {"--user"}, settings.child_env};
  if (!settings.env("XDG_RUNTIME_DIR")) {
    struct stat self {};
    if (::stat(settings.proc_self.c_str(), &self) == 0) {
      auto runtime = settings.run_user / std::to_string(self.st_uid);
      struct stat bus {};
      if (::stat((runtime / "bus").c_str(), &bus) == 0) {
        command.env.emplace_back("XDG_RUNTIME_DIR", runtime.native());
      }
    }
  }
  return command;
}

std::expected<void, std::string> run_systemctl(const ServiceSettings& settings,
                                               const std::vector<std::string>& words) {
  ChildCommand command = systemctl_command(settings);
  command.args.insert(command.args.end(), words.begin(), words.end());
  auto status = run_inherited(command);
  if (!status) {
    if (status.error().kind == RunFailure::Kind::CannotStart) {
      return std::unexpected("cannot run systemctl: " + status.error().system_text());
    }
    return std::unexpected(status.error().system_text());
  }
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return std::unexpected(fmt::format("systemctl --user {} failed", fmt::join(words, " ")));
  }
  return {};
}

std::expected<void, std::string> run_service_command(const ServiceSettings& settings,
                                                     const std::vector<std::string>& words) {
  const std::string word = words.empty() ? "" : words.front();
  if (word == "status") {
    if (auto reachable = user_manager_reachable(settings); !reachable) return reachable;
    // Shown, never judged: a unit not installed, or not running, is still a status.
    (void)run_systemctl(settings, {"status", "--no-pager", std::string(kUnitName)});
    return {};
  }
  if (word != "install" && word != "uninstall") return std::unexpected(std::string(kUsage));
  auto folder = unit_folder(settings.env);
  if (!folder) return std::unexpected(folder.error());
  return word == "install" ? install(settings, *folder) : uninstall(settings, *folder);
}

}  // namespace zimbrel::client
