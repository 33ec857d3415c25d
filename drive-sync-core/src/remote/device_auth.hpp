#pragma once

// The requests that link a device: the password login and the two requests of the device-code
// flow. All are sent with a client built without a device token (no Authorization header), on
// the api_gate with the retries of the request pipeline; every failure is returned as the
// pipeline gives it, a Server error TOTP_REQUIRED included. The client must outlive the call.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "remote/client.hpp"
#include "remote/device_records.hpp"
#include "values/core_error.hpp"
#include "wire/account_records.hpp"

namespace zimbrel::core::remote {

// POST /auth/device/login. One new version-7 idempotency key is made when the call starts and
// goes, with the same body, with every attempt.
boost::asio::awaitable<Result<wire::DeviceLoginResponse>> device_login(const RemoteClient& client,
                                                                       DeviceLoginRequest request);

// POST /auth/device/start, with one idempotency key for all attempts as for the login. The
// answer is not checked here: that is check_device_start.
boost::asio::awaitable<Result<DeviceStartResponse>> request_device_start(
    const RemoteClient& client, DeviceStartRequest request);

// POST /auth/device/poll, without idempotency key. Each poll is a call of its own, with its own
// attempts; settle_poll_answer applies the flow's rules to the result.
boost::asio::awaitable<Result<DevicePollResponse>> poll_device_flow(const RemoteClient& client,
                                                                    std::string device_code);

}  // namespace zimbrel::core::remote
