// Linking an account by e-mail and password.
#include "api/core_api.hpp"
#include "api/core_seams.hpp"
#include "api/create_connection.hpp"
#include "remote/client.hpp"
#include "remote/device_auth.hpp"
#include "remote/device_records.hpp"
#include "runtime/runtime.hpp"

namespace zimbrel::core::api {

Result<ConnectionId> CoreApi::add_account(const AddAccountRequest& request) {
  if (config_.observer) return fail(CoreError::not_engine_process());
  // Held to the end, network waits included: one creation or removal at a time.
  std::lock_guard creating(add_account_mu_);
  // The device name is checked before the address, as a blank name is the user's first mistake.
  auto login = remote::make_device_login_request(request.email, request.password, request.totp,
                                                 request.device_name,
                                                 static_cast<wire::Platform>(config_.platform));
  if (!login) return std::unexpected(std::move(login.error()));
  auto server = remote::normalize_server_url(request.server_url);
  if (!server) return std::unexpected(std::move(server.error()));
  auto client = remote::build_remote_client(*server, std::nullopt, remote_client_config(config_),
                                            seams_->remote);
  if (!client) return std::unexpected(std::move(client.error()));
  const std::string device_name = login->device_name;
  auto answer = runtime_->block_on(remote::device_login(**client, std::move(*login)));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return create_connection(*this, *server, device_name, request.sync_root, request.mode, *answer);
}

}  // namespace zimbrel::core::api
