/*
 * Maps a method to its request text; each result views a string literal, so its data() is
 * NUL-terminated, as HttpTransfer::open needs.
 */
#include "remote/http_request.hpp"

namespace zimbrel::core::remote {

std::string_view http_method_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get:
      return "GET";
    case HttpMethod::Post:
      return "POST";
    case HttpMethod::Put:
      return "PUT";
    case HttpMethod::Delete:
      return "DELETE";
    case HttpMethod::Patch:
      return "PATCH";
  }
  return "GET";
}

}  // namespace zimbrel::core::remote
