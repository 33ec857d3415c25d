/*
 * Prepares what the server tests share: accounts made directly on the server object, chunked
 * content, and the JSON bodies that go over HTTP. Content flows from content_of() into file_body()
 * or commit_body(), and upload_file() sends its chunks ahead of the create that lists them. The
 * body builders only return text, so a test can also post one itself.
 */
#include "server_fixture.hpp"

namespace zimbrel::testing::drive_server {

// OJson keeps insertion order, so the order in the parsed text survives here; plain nlohmann::json
// would sort the keys.
std::vector<std::string> keys_of(const OJson& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

// Ten bytes with a chunk size of 4 give chunks of 4, 4 and 2 bytes at offsets 0, 4 and 8. Empty
// input gives no chunks and an empty manifest array. The chunk size must be above zero, or the
// loop never advances.
Content content_of(const std::string& bytes, std::size_t chunk_size) {
  Content c;
  c.bytes = bytes;
  c.hash = hash_of(bytes);
  for (std::size_t at = 0; at < bytes.size(); at += chunk_size) {
    c.chunks.push_back(bytes.substr(at, chunk_size));
    OJson entry = OJson::object();
    entry["hash"] = hash_of(c.chunks.back());
    entry["size"] = c.chunks.back().size();
    entry["offset"] = at;
    c.manifest.push_back(entry);
  }
  return c;
}

// The fixture's ann member is initialised through this call, so server has to stay declared ahead
// of it.
Account ServerTest::make_account(const std::string& email) {
  const UserInfo user = server.add_user(email, "secret");
  const DeviceInfo device = server.add_device(user.id);
  return {user, device, *server.space(user.personal_space_id),
          TestClient(server.base_url(), device.token)};
}

namespace {

// The members a create of either kind starts with, in wire order.
OJson create_body(const std::string& space, const std::string& parent, const std::string& name,
                  const char* kind) {
  OJson j = OJson::object();
  j["space_id"] = space;
  j["parent_id"] = parent;
  j["name"] = name;
  j["kind"] = kind;
  j["modified_at"] = kModifiedAt;
  return j;
}

}  // namespace

std::string ServerTest::folder_body(const std::string& space, const std::string& parent,
                                    const std::string& name) {
  return create_body(space, parent, name, "folder").dump();
}

std::string ServerTest::file_body(const std::string& space, const std::string& parent,
                                  const std::string& name, const Content& content) {
  OJson j = create_body(space, parent, name, "file");
  j["size"] = content.bytes.size();
  j["content_hash"] = content.hash;
  j["manifest"] = content.manifest;
  return j.dump();
}

std::string ServerTest::commit_body(const Content& content,
                                    const std::optional<std::string>& base) {
  OJson j = OJson::object();
  j["modified_at"] = kModifiedAt;
  j["size"] = content.bytes.size();
  j["content_hash"] = content.hash;
  j["manifest"] = content.manifest;
  // A missing base is sent as an explicit null; the member is never left out.
  j["base_version_id"] = base ? OJson(*base) : OJson(nullptr);
  return j.dump();
}

Reply ServerTest::upload_file(const Account& who, const std::string& parent,
                              const std::string& name, const Content& content,
                              const std::string& space) {
  for (const auto& chunk : content.chunks) {
    const Reply put = who.client.put_chunk(chunk);
    // Both statuses pass because content can repeat a chunk: "aaaaaaaa" cut by 4 puts the same
    // hash twice.
    EXPECT_TRUE(put.status == 200 || put.status == 201) << put.body;
  }
  // An empty space stands for the account's personal one. The key is new on each call, so two
  // uploads with equal arguments are still separate requests.
  return who.client.post("/nodes",
                         file_body(space.empty() ? who.personal.id : space, parent, name, content),
                         key(new_key()));
}

Reply ServerTest::make_folder(const Account& who, const std::string& parent,
                              const std::string& name, const std::string& space) {
  return who.client.post(
      "/nodes", folder_body(space.empty() ? who.personal.id : space, parent, name), key(new_key()));
}

}  // namespace zimbrel::testing::drive_server
