#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/secret_store.hpp"
#include "events/event_sink.hpp"
#include "local/folder_adapter.hpp"
#include "localtime/local_offset.hpp"

namespace zimbrel::core::api {

// What the client hands to the CoreApi, kept whole for the object's life.
struct CoreConfig {
  std::filesystem::path home;  // holds "connections" and "secrets"; created by the client
  std::string user_agent = "zimbrel-sync-core/0.1.1";
  std::chrono::nanoseconds retry_base = std::chrono::seconds(1);
  std::chrono::nanoseconds retry_max = std::chrono::seconds(300);
  std::uint32_t max_attempts = 3;
  std::string locale;  // used when a connection has no locale of its own; empty: none
  // Common folder for the saved changes of every connection; none: inside each sync root.
  std::optional<std::filesystem::path> saved_changes_dir;
  std::shared_ptr<SecretStore> secret_store;  // null: private files under home/"secrets"
  std::shared_ptr<local::FolderAdapterFactory> adapter_factory;  // null: plain folders
  // What new files and folders of the sync roots leave out of 0666 and 0777; none: the
  // process's umask, read when the CoreApi is made.
  std::optional<mode_t> umask;
  std::shared_ptr<const localtime::LocalOffset> local_offset;  // null: the zone of /etc/localtime
  // The sink every engine reports to from its start; null: the NullEventSink until
  // set_event_sink. Given here, no event of an engine's first seconds is lost.
  std::shared_ptr<events::EventSink> event_sink;
  bool observer = false;      // this process never runs an engine
  std::uint8_t platform = 2;  // sent when a device is linked: linux
};

// Reads one environment variable: its bytes, or none when it is not set at all.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

}  // namespace zimbrel::core::api
