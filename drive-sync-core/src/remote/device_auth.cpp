#include "remote/device_auth.hpp"

#include "remote/request.hpp"
#include "store/uuid_v7.hpp"

namespace zimbrel::core::remote {

boost::asio::awaitable<Result<DeviceLoginResponse>> device_login(const RemoteClient& client,
                                                                 DeviceLoginRequest request) {
  const Uuid key = new_uuid_v7();
  co_return co_await request_json<DeviceLoginResponse>(
      client, HttpMethod::Post, "/auth/device/login", write_device_login_body(request), key);
}

boost::asio::awaitable<Result<DeviceStartResponse>> request_device_start(
    const RemoteClient& client, DeviceStartRequest request) {
  const Uuid key = new_uuid_v7();
  co_return co_await request_json<DeviceStartResponse>(
      client, HttpMethod::Post, "/auth/device/start", write_device_start_body(request), key);
}

boost::asio::awaitable<Result<DevicePollResponse>> poll_device_flow(const RemoteClient& client,
                                                                    std::string device_code) {
  co_return co_await request_json<DevicePollResponse>(client, HttpMethod::Post, "/auth/device/poll",
                                                      write_device_poll_body(device_code),
                                                      std::nullopt);
}

}  // namespace zimbrel::core::remote
