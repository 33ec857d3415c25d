/*
 * Feeds JSON texts to parse_server_message and checks the typed message it returns, or that it
 * returns none. Each test is a table walked by one loop, which puts the text into a SCOPED_TRACE
 * so that a failure names its row. The tables cover texts that must be read, members that come
 * twice, and texts that must give nothing. An unknown type belongs to the first group: it becomes
 * ws::Other, while a text without a usable type gives no message.
 */
#include <gtest/gtest.h>

#include <optional>

#include "remote/push_event.hpp"

namespace zimbrel::core::remote {
namespace {

constexpr const char* kId = "0190a5e1-7c3b-7def-8123-456789abcdef";

Uuid id() { return *Uuid::parse(kId); }

// The first piece must end right after an opening brace or a comma, since only the space_id member
// is added between the two. The default second piece closes the object. Passing with_id(",", "}")
// as the second piece gives a text with two space_id members.
std::string with_id(std::string_view before, std::string_view after = "}") {
  return std::string(before) + "\"space_id\":\"" + kId + "\"" + std::string(after);
}

// The seq rows take both ends of the 64-bit range, 0 and 18446744073709551615 (2^64 - 1). One row
// puts the type last, so reading cannot depend on the order of members. Type names match by case:
// "Auth_OK" is ws::Other. JSON whitespace after the object is accepted.
TEST(PushMessage, ReadsEveryKind) {
  struct Case {
    std::string text;
    WsServerMessage expected;
  } cases[] = {
      {R"({"type":"auth_ok"})", ws::AuthOk{}},
      {R"({"type":"auth_ok","user":{"id":1},"list":[1,2]})", ws::AuthOk{}},
      {with_id(R"({"type":"space_changed","seq":0,)"), SpaceChanged{id(), 0}},
      {with_id(R"({"type":"space_changed","seq":18446744073709551615,)"),
       SpaceChanged{id(), 18446744073709551615ull}},
      {with_id(R"({"seq":7,)", R"(,"type":"space_changed"})"), SpaceChanged{id(), 7}},
      {with_id(R"({"type":"space_added",)"), SpaceAdded{id()}},
      {with_id(R"({"type":"space_removed","extra":null,)"), SpaceRemoved{id()}},
      {with_id(R"({"type":"membership_changed","permission":"write",)"),
       MembershipChanged{id(), wire::Permission::Write}},
      {with_id(R"({"type":"membership_changed","permission":"read",)"),
       MembershipChanged{id(), wire::Permission::Read}},
      {R"({"type":"device_revoked"})", ws::DeviceRevoked{}},
      {R"({"type":"ping","space_id":5})", ws::Ping{}},  // members of other kinds are ignored
      {R"({"type":"Auth_OK"})", ws::Other{}},
      {R"({"type":"something_new","seq":-1})", ws::Other{}},
      {"{\"type\":\"ping\"} \n\t\r", ws::Ping{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_server_message(c.text);
    // An ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.expected);
  }
}

// A member the message's kind reads may come once; any other member may repeat.
TEST(PushMessage, RefusesRepeatsOnlyOfTheMembersItsKindReads) {
  struct Case {
    std::string text;
    std::optional<WsServerMessage> expected;
  } cases[] = {
      {R"({"type":"auth_ok","x":1,"x":{"y":1,"y":2}})", ws::AuthOk{}},
      {R"({"type":"ping","space_id":1,"space_id":2})", ws::Ping{}},
      {with_id(R"({"type":"space_added","seq":1,"seq":-1,)"), SpaceAdded{id()}},
      {with_id(R"({"type":"space_removed","permission":1,"permission":2,)"), SpaceRemoved{id()}},
      {with_id(R"({"type":"space_changed","seq":3,"note":1,"note":2,)"), SpaceChanged{id(), 3}},
      {R"({"type":"auth_ok","type":"auth_ok"})", std::nullopt},
      {R"({"type":"ping","type":"pong"})", std::nullopt},
      {with_id(R"({"type":"space_changed","seq":1,"seq":2,)"), std::nullopt},
      {with_id(R"({"type":"space_added",)", with_id(",", "}")), std::nullopt},
      {with_id(R"({"type":"membership_changed","permission":"read","permission":"read",)"),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Both sides are optionals, so one comparison covers a refused text (nullopt) and a message
    // read with its value.
    EXPECT_EQ(parse_server_message(c.text), c.expected);
  }
}

// A number must be a plain unsigned integer: 1e3 is refused though its value is whole, and
// 18446744073709551616 (2^64) is refused instead of wrapping to 0. Permissions match by case, so
// "Write" fails where "write" is read.
TEST(PushMessage, MalformedMessagesAreDropped) {
  const std::string cases[] = {
      "",
      "not json",
      R"(["auth_ok"])",
      R"("auth_ok")",
      R"({})",
      R"({"type":null})",
      R"({"type":1})",
      R"({"type":"auth_ok","type":"auth_ok"})",
      R"({"type":"auth_ok"}x)",
      R"({"type":"auth_ok"} {})",
      "\xef\xbb\xbf{\"type\":\"auth_ok\"}",
      with_id(R"({"type":"space_changed","seq":-1,)"),
      with_id(R"({"type":"space_changed","seq":1.5,)"),
      with_id(R"({"type":"space_changed","seq":1e3,)"),
      with_id(R"({"type":"space_changed","seq":"7",)"),
      with_id(R"({"type":"space_changed","seq":18446744073709551616,)"),
      with_id(R"({"type":"space_changed","seq":null,)"),
      with_id(R"({"type":"space_changed",)"),  // no seq
      with_id(R"({"type":"space_changed","seq":1,"seq":2,)"),
      R"({"type":"space_added"})",
      R"({"type":"space_added","space_id":"not-a-uuid"})",
      R"({"type":"space_added","space_id":7})",
      R"({"type":"space_removed","space_id":null})",
      with_id(R"({"type":"membership_changed","permission":"Write",)"),
      with_id(R"({"type":"membership_changed","permission":"owner",)"),
      with_id(R"({"type":"membership_changed","permission":{"write":null},)"),
      with_id(R"({"type":"membership_changed",)"),
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_server_message(text).has_value());
  }
}

}  // namespace
}  // namespace zimbrel::core::remote
