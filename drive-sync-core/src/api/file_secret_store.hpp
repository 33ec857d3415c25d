#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/secret_store.hpp"

namespace zimbrel::core::api {

// One private file per key in one folder (mode 0700, files 0600). A file holds exactly the
// secret's bytes. A store replaces the key's file only by a rename, so a crash at any moment
// leaves the previous secret readable. No lock of its own: two stores of one key in parallel
// share the temporary file.
class FileSecretStore final : public SecretStore {
 public:
  explicit FileSecretStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

  const std::filesystem::path& folder() const { return folder_; }

  Result<std::optional<std::string>> lookup(std::string_view key) const override;
  Result<void> store(std::string_view key, std::string_view secret) const override;
  Result<void> clear(std::string_view key) const override;

  // Runs after the temporary file is written and flushed, before it is renamed into place.
  // Only tests set it (to stop a process at that moment).
  void TEST_set_before_rename(std::function<void()> hook) { before_rename_ = std::move(hook); }

 private:
  std::filesystem::path folder_;
  std::function<void()> before_rename_;
};

// The file name of a key: 1 to 128 bytes of A-Z, a-z, 0-9, '-', ':' and '_', with every ':'
// turned into '_'. Any other key fails with SecretStore "illegal secret key".
Result<std::string> secret_file_name(std::string_view key);

}  // namespace zimbrel::core::api
