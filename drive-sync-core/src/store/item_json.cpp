/*
 * Writes an Item as JSON text and reads it back. Both directions go through the one field list in
 * ItemForm, so a member's name and codec are set in one place and cannot drift apart. The form
 * only points at an Item, which reading fills in place. Enumerations pass through name tables, and
 * the path has a codec of its own because its UTF-8 check is made apart from the writing.
 */
#include "store/item_json.hpp"

#include "wire/json_codec.hpp"
#include "wire/json_write.hpp"
#include "wire/wire_forms.hpp"

namespace zimbrel::core::store {
namespace {

using wire::EnumTable;
using wire::JsonWriter;
using wire::ValueReader;

// The names of the snapshot, capitalised; not the server's lower-case kinds.
inline constexpr EnumTable<ItemKind, 2> kKindNames{
    "enum ItemKind", {{{"Folder", ItemKind::Folder}, {"File", ItemKind::File}}}};
inline constexpr EnumTable<LocalState, 5> kLocalStateNames{
    "enum LocalState",
    {{{"Placeholder", LocalState::Placeholder},
      {"Hydrated", LocalState::Hydrated},
      {"Dirty", LocalState::Dirty},
      {"Uploading", LocalState::Uploading},
      {"Conflict", LocalState::Conflict}}}};
inline constexpr EnumTable<Pin, 3> kPinNames{"enum Pin",
                                             {{{"Inherit", Pin::Inherit},
                                               {"AlwaysLocal", Pin::AlwaysLocal},
                                               {"OnlineOnly", Pin::OnlineOnly}}}};

using KindCodec = wire::StrictEnumCodec<kKindNames>;
using LocalStateCodec = wire::StrictEnumCodec<kLocalStateNames>;
using PinCodec = wire::StrictEnumCodec<kPinNames>;

// The path's bytes as a JSON string; the writer checks them for UTF-8 separately.
struct PathCodec {
  // `out` is assigned only once the string has been read, so a failed read leaves it as it was.
  static bool read(ValueReader& r, std::filesystem::path& out) {
    std::string text;
    if (!r.read_string(text)) return false;
    out = std::filesystem::path(std::move(text));
    return true;
  }
  static void write(JsonWriter& w, const std::filesystem::path& p) { w.string(p.native()); }
};

// A view of an Item (const for writing) as a record of the codec layer.
template <class I>
struct ItemForm {
  // Not owned, and json_fields dereferences it without a test: a form needs its item before it
  // meets the codec.
  I* item = nullptr;

  static constexpr std::string_view kJsonName = "Item";
  template <class F, class Self>
  static void json_fields(F& f, Self& self) {
    // Const or not according to I, not to whether the form itself is const, so the same calls
    // serve the writer and the reader.
    auto& i = *self.item;
    f("id", i.id);
    f("node_id", i.node_id);
    f("space_id", i.space_id);
    f("parent_id", i.parent_id);
    f("name", i.name);
    f("kind", wire::with<KindCodec>(i.kind));
    f("size", i.size);
    f("modified_at", wire::as_timestamp(i.modified_at));
    f("content_hash", i.content_hash);
    f("version_id", i.version_id);
    f("local_state", wire::with<LocalStateCodec>(i.local_state));
    f("pin", wire::with<PinCodec>(i.pin));
    f("effective_pin", wire::with<PinCodec>(i.effective_pin));
    f("read_only", i.read_only);
    f("path", wire::with<PathCodec>(i.path));
  }
};

}  // namespace

Result<std::string> write_item_json(const Item& item) {
  std::string text = wire::write_json(ItemForm<const Item>{&item});
  // Checked last, over everything written; the text is dropped on failure.
  if (!wire::is_valid_utf8(item.path.native())) {
    return fail(CoreError::protocol("path contains invalid UTF-8 characters"));
  }
  return text;
}

Result<Item> read_item_json(std::string_view text) {
  auto doc = wire::JsonDocument::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  // A failure part way leaves this partly set, which is why it stays local until the checks below
  // have passed.
  Item item;
  ItemForm<Item> form{&item};
  ValueReader r(*doc);
  if (!wire::Codec<ItemForm<Item>>::read(r, form)) return fail(r.error());
  // One readable object is not enough: the reader must also stand at the end of the text, or the
  // filled item is dropped.
  if (!r.at_document_end()) {
    r.fail("value not read to its end");
    return fail(r.error());
  }
  return item;
}

}  // namespace zimbrel::core::store
