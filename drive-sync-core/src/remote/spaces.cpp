/*
 * Fetches the listing with a single GET through request_json, whose type argument decides how the
 * answer is decoded.
 */
#include "remote/spaces.hpp"

#include "remote/request.hpp"

namespace zimbrel::core::remote {

boost::asio::awaitable<Result<std::vector<Space>>> list_spaces(const RemoteClient& client) {
  return request_json<std::vector<Space>>(client, HttpMethod::Get, "/spaces", std::nullopt,
                                          std::nullopt);
}

}  // namespace zimbrel::core::remote
