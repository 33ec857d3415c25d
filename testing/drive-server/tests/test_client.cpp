/*
 * Sends one HTTP request per call through a new libcurl handle and gathers the result in a Reply.
 * The verb methods and put_chunk() all end in request(), which sets the options, lets the two
 * callbacks fill body and headers during the transfer, and then reads the status. Nothing is kept
 * between requests except the client's token, base URL and CA file.
 */
#include "test_client.hpp"

#include <blake3.h>
#include <fmt/format.h>

#include <mutex>
#include <random>

#include "wire/text_forms.hpp"

namespace zimbrel::testing::drive_server {
namespace {

// libcurl may deliver a body in several pieces, hence the append. Returning any count other than
// the one received would abort the transfer.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  std::string line(data, size * n);
  auto* headers = static_cast<Headers*>(user);
  if (line.starts_with("HTTP/")) headers->clear();  // a 100 Continue head came first
  // Splits at the first colon, so a value such as "10:00" stays whole. The status line and the
  // blank line that ends the head have no colon and are skipped.
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    headers->emplace_back(line.substr(0, colon), value);
  }
  return size * n;
}

}  // namespace

// Names match without regard to case, as HTTP requires; of repeated headers the first one wins.
std::optional<std::string> Reply::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

// The false turns parse exceptions off: a bad body gives a discarded value, for which is_object()
// is false, and error_code() relies on that.
nlohmann::json Reply::json() const { return nlohmann::json::parse(body, nullptr, false); }

std::string Reply::error_code() const {
  const auto j = json();
  if (!j.is_object() || !j.contains("error")) return "";
  return j["error"].value("code", "");
}

TestClient::TestClient(std::string base_url, std::string token, std::string ca_file)
    : token(std::move(token)), base_url_(std::move(base_url)), ca_file_(std::move(ca_file)) {}

Reply TestClient::request(const std::string& method, const std::string& path,
                          const std::optional<std::string>& body, const Headers& headers) const {
  Reply reply;
  CURL* curl = curl_easy_init();
  const std::string url = base_url_ + "/api/v1" + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Replaces just the verb. Whether a body goes out depends on POSTFIELDS below, so a DELETE
  // without one sends none.
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // Keeps proxy settings in the environment from diverting requests meant for the test server.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  if (!ca_file_.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file_.c_str());
  if (method == "GET") curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_slist* list = nullptr;
  if (!token.empty()) list = curl_slist_append(list, ("Authorization: Bearer " + token).c_str());
  // A content type given by the caller suppresses the JSON default, which is how put_chunk() sends
  // octet-stream.
  bool typed = false;
  for (const auto& [name, value] : headers) {
    typed = typed || iequals(name, "content-type");
    list = curl_slist_append(list, (name + ": " + value).c_str());
  }
  if (body) {
    if (!typed) list = curl_slist_append(list, "Content-Type: application/json");
    // libcurl does not copy these bytes, so body must live until the transfer ends. The explicit
    // size lets chunks contain zero bytes, where strlen would cut them short.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  // Reports transport failures such as a refused connection or a failed TLS check. An HTTP 404
  // still gives CURLE_OK, and its code shows up in status, which is 0 if no response came.
  reply.error = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  // The handle refers to the list during the transfer, so it is freed only afterwards.
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return reply;
}

Reply TestClient::get(const std::string& path, const Headers& headers) const {
  return request("GET", path, std::nullopt, headers);
}
Reply TestClient::post(const std::string& path, const std::string& json_body,
                       const Headers& headers) const {
  return request("POST", path, json_body, headers);
}
Reply TestClient::patch(const std::string& path, const std::string& json_body,
                        const Headers& headers) const {
  return request("PATCH", path, json_body, headers);
}
Reply TestClient::del(const std::string& path, const Headers& headers) const {
  return request("DELETE", path, std::nullopt, headers);
}
Reply TestClient::put_chunk(const std::string& bytes) const {
  return request("PUT", "/chunks/" + hash_of(bytes), bytes,
                 {{"Content-Type", "application/octet-stream"}});
}

std::string hash_of(const std::string& bytes) { return blake3_hex(bytes); }

std::string new_key() {
  // Tests draw keys from several threads at once; two alike would be refused as a replay.
  static std::mutex guard;
  static IdSource ids;
  // Held until uuid() has returned, so threads take turns on the shared source.
  const std::lock_guard lock(guard);
  return ids.uuid();
}

}  // namespace zimbrel::testing::drive_server
