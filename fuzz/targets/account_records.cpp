// The login and device-code answers, and the stored copy of the server's description.
#include "wire/account_records.hpp"

#include "fuzz_target.hpp"
#include "json_round_trip.hpp"
#include "remote/device_records.hpp"

ZIMBREL_FUZZ_TARGET(account_records) {
  namespace remote = zimbrel::core::remote;
  namespace wire = zimbrel::core::wire;
  using zimbrel::core::CoreError;
  using zimbrel::fuzz::read_and_round_trip;
  const std::string_view text = zimbrel::fuzz::as_text(input);

  // The round trip starts from the written form of the login, not from the input, so it tests that
  // what the writer produces is readable by the generic reader.
  if (auto login = wire::read_device_login_response(text)) {
    read_and_round_trip<wire::DeviceLoginResponse>(zimbrel::core::wire::write_json(*login));
  } else {
    FUZZ_CHECK(login.error().kind() == CoreError::Kind::Protocol);
  }
  read_and_round_trip<wire::User>(text);

  if (auto info = wire::read_server_info(text)) {
    const std::string stored = wire::write_server_info(*info);
    auto back = wire::read_server_info(stored);
    FUZZ_CHECK(back.has_value());
    // Compares the values rather than the texts, so a field lost in storing shows up.
    FUZZ_CHECK(*back == *info);
  }

  if (auto start = remote::read_device_start_response(text)) {
    read_and_round_trip<remote::DeviceStartResponse>(zimbrel::core::wire::write_json(*start));
    if (remote::check_device_start(*start)) {
      // An accepted code has nine characters with the dash fifth, as in ABCD-EFGH.
      FUZZ_CHECK(start->user_code.size() == 9 && start->user_code[4] == '-');
    }
  }
  auto poll = remote::read_device_poll_response(text);
  // Must come before the move below, which gives the answer away.
  if (poll) read_and_round_trip<remote::DevicePollResponse>(zimbrel::core::wire::write_json(*poll));
  // Failed readings are passed on too, so settling is exercised with errors as well as answers.
  auto settled = remote::settle_poll_answer(std::move(poll));
  if (settled && settled->status == remote::DevicePollStatus::Approved) {
    FUZZ_CHECK(settled->login.has_value());
  }
}
