/*
 * Sends the three POST requests of device linking through request_json and returns its Result as
 * it stands. The bodies come from the write functions of device_records. Answers leave here
 * without their flow checks, so the caller still applies check_device_start or settle_poll_answer.
 */
#include "remote/device_auth.hpp"

#include "remote/request.hpp"
#include "values/uuid_v7.hpp"

namespace zimbrel::core::remote {

// Each request is built in a named local before it is awaited: GCC 12 can destroy the
// temporaries of a suspending co_await expression twice.

boost::asio::awaitable<Result<wire::DeviceLoginResponse>> device_login(const RemoteClient& client,
                                                                       DeviceLoginRequest request) {
  const Uuid key = new_uuid_v7();
  auto op = request_json<wire::DeviceLoginResponse>(client, HttpMethod::Post, "/auth/device/login",
                                                    write_device_login_body(request), key);
  // An awaitable is move-only and can be awaited once, so the named local has to be moved.
  co_return co_await std::move(op);
}

boost::asio::awaitable<Result<DeviceStartResponse>> request_device_start(
    const RemoteClient& client, DeviceStartRequest request) {
  const Uuid key = new_uuid_v7();
  auto op = request_json<DeviceStartResponse>(client, HttpMethod::Post, "/auth/device/start",
                                              write_device_start_body(request), key);
  co_return co_await std::move(op);
}

// The code is taken by value because the coroutine body starts only when awaited, perhaps after
// the caller's string is gone.
boost::asio::awaitable<Result<DevicePollResponse>> poll_device_flow(const RemoteClient& client,
                                                                    std::string device_code) {
  auto op = request_json<DevicePollResponse>(client, HttpMethod::Post, "/auth/device/poll",
                                             write_device_poll_body(device_code), std::nullopt);
  co_return co_await std::move(op);
}

}  // namespace zimbrel::core::remote
