#pragma once

#include <filesystem>
#include <memory>

#include "api/secret_store.hpp"
#include "environment.hpp"
#include "secret_tool.hpp"

namespace zimbrel::client {

struct SecretStoreChoice {
  std::shared_ptr<core::api::SecretStore> store;
  bool private_files = false;  // the FileSecretStore in HOME/secrets, not the keyring
};

// The store of device tokens, from ZIMBREL_DRIVE_SECRETS (trimmed; auto, secret-service or
// file, case-sensitive; unset, empty or not UTF-8 is auto), the record "secret-backend" in the
// home folder and, only where those leave it open, the Secret Service probe. A choice made by
// the variable or the probe is written to the record (without line end) unless the record
// already says it. Failures are SecretStore errors.
Result<SecretStoreChoice> choose_secret_store(const std::filesystem::path& home,
                                              const EnvLookup& env,
                                              const SecretToolSettings& tool = {});

}  // namespace zimbrel::client
