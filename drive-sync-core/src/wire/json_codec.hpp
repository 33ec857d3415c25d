#pragma once

// Typed reading and writing of JSON records.
//
// A record declares its fields once, in declaration order; the same declaration reads and
// writes it:
//
//   struct SpaceQuota {
//     std::optional<std::uint64_t> limit;  // std::optional: may be absent or null
//     std::uint64_t used = 0;              // anything else: required
//
//     static constexpr std::string_view kJsonName = "SpaceQuota";  // "struct SpaceQuota"
//     template <class F, class Self>
//     static void json_fields(F& f, Self& self) {
//       f("limit", self.limit);
//       f("used", self.used);
//     }
//   };
//   Result<SpaceQuota> q = wire::read_json<SpaceQuota>(body);
//   std::string text = wire::write_json(quota);  // {"limit":null,"used":5}
//
// Reading: members in any order; unknown members skipped whatever their value, however often
// they come; a field given twice fails it ("duplicate field `{}`"), and so does a repeat inside
// a record it reads, while a repeat inside a value it skips or keeps whole (nlohmann::json)
// does not; the first absent required field in declaration order fails it ("missing field
// `{}`"); an optional field absent or null is nullopt; a JSON array of exactly the field values
// in declaration order is accepted too.
// Writing: every field, in declaration order, none as null.
//
// A field's JSON form comes from Codec<T> of its type. Built in: bool, std::uint32_t,
// std::uint64_t, std::int64_t (integers without fraction or exponent, range-checked),
// std::string, std::optional<T>, std::vector<T>, nlohmann::json (any value), records, and the
// wire forms of wire_forms.hpp. A field whose type does not say its form names a codec:
//   f("created_at", as_timestamp(self.created_at));   // Micros as RFC 3339 text
//   f.defaulted("details", with<ObjectCodec>(self.details));  // may be absent; null refused
// Enumerations: a Codec specialisation deriving from StrictEnumCodec or CatchAllEnumCodec.
//
// Failures are Protocol errors carrying the reader's message (json_read.hpp) followed, for a
// document read from text, by " at line {} column {}". No partial value is returned.

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "values/core_error.hpp"
#include "wire/json_document.hpp"
#include "wire/json_read.hpp"
#include "wire/json_write.hpp"

namespace zimbrel::core::wire {

// The JSON form of T: static bool read(ValueReader&, T&) and static void write(JsonWriter&,
// const T&). read must consume exactly one value or fail through the reader.
template <class T>
struct Codec;

// A field bound to an explicit codec C instead of Codec<T>.
template <class C, class T>
struct With {
  T& ref;
};
template <class C, class T>
With<C, T> with(T& ref) {
  return {ref};
}

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <class T>
inline constexpr bool kIsWith = false;
template <class C, class T>
inline constexpr bool kIsWith<With<C, T>> = true;

// Collects a record's fields for reading (see the top of this file).
class Fields {
 public:
  using ReadFn = bool (*)(ValueReader&, void*);
  struct Entry {
    std::string_view name;
    void* dest;
    ReadFn read;
    bool required;
  };
  static constexpr std::size_t kMaxFields = 64;

  // Required unless the field is a std::optional.
  template <class T>
  requires(!kIsWith<T>) void operator()(std::string_view name, T& dest) {
    add<Codec<T>>(name, dest, !kIsOptional<T>);
  }
  template <class C, class T>
  void operator()(std::string_view name, With<C, T> field) {
    add<C>(name, field.ref, !kIsOptional<std::remove_const_t<T>>);
  }
  // Absent leaves the field as it was; a present value (null included) goes to the codec.
  template <class T>
  requires(!kIsWith<T>) void defaulted(std::string_view name, T& dest) {
    add<Codec<T>>(name, dest, false);
  }
  template <class C, class T>
  void defaulted(std::string_view name, With<C, T> field) {
    add<C>(name, field.ref, false);
  }

  std::span<const Entry> entries() const { return entries_; }

 private:
  template <class C, class T>
  void add(std::string_view name, T& dest, bool required) {
    entries_.push_back(
        Entry{name, &dest, [](ValueReader& r, void* p) { return C::read(r, *static_cast<T*>(p)); },
              required});
  }

  std::vector<Entry> entries_;
};

// Writes a record's fields as members, in declaration order.
class FieldWriter {
 public:
  explicit FieldWriter(JsonWriter& w) : w_(w) {}

  template <class T>
  requires(!kIsWith<T>) void operator()(std::string_view name, const T& v) {
    w_.key(name);
    Codec<T>::write(w_, v);
  }
  template <class C, class T>
  void operator()(std::string_view name, With<C, T> field) {
    w_.key(name);
    C::write(w_, field.ref);
  }
  template <class T>
  void defaulted(std::string_view name, const T& v) {
    (*this)(name, v);
  }

 private:
  JsonWriter& w_;
};

template <class T>
concept JsonRecord = requires(Fields& f, T& t) {
  { T::kJsonName } -> std::convertible_to<std::string_view>;
  T::json_fields(f, t);
};

// nlohmann's compact dump; bytes that are not UTF-8 become U+FFFD instead of throwing.
std::string dump_compact(const nlohmann::json& v);

// The record engine behind Codec<record>: an object by member names, or an array by position.
bool read_record(ValueReader& r, std::string_view name, std::span<const Fields::Entry> fields);

template <JsonRecord T>
struct Codec<T> {
  static bool read(ValueReader& r, T& out) {
    Fields f;
    T::json_fields(f, out);
    return read_record(r, T::kJsonName, f.entries());
  }
  static void write(JsonWriter& w, const T& v) {
    w.begin_object();
    FieldWriter f(w);
    T::json_fields(f, v);
    w.end_object();
  }
};

template <>
struct Codec<bool> {
  static bool read(ValueReader& r, bool& v) { return r.read_bool(v); }
  static void write(JsonWriter& w, bool v) { w.boolean(v); }
};
template <>
struct Codec<std::uint32_t> {
  static bool read(ValueReader& r, std::uint32_t& v) { return r.read_u32(v); }
  static void write(JsonWriter& w, std::uint32_t v) { w.u64(v); }
};
template <>
struct Codec<std::uint64_t> {
  static bool read(ValueReader& r, std::uint64_t& v) { return r.read_u64(v); }
  static void write(JsonWriter& w, std::uint64_t v) { w.u64(v); }
};
template <>
struct Codec<std::int64_t> {
  static bool read(ValueReader& r, std::int64_t& v) { return r.read_i64(v); }
  static void write(JsonWriter& w, std::int64_t v) { w.i64(v); }
};
template <>
struct Codec<std::string> {
  static bool read(ValueReader& r, std::string& v) { return r.read_string(v); }
  static void write(JsonWriter& w, const std::string& v) { w.string(v); }
};
// Any JSON value, kept as a DOM.
template <>
struct Codec<nlohmann::json> {
  static bool read(ValueReader& r, nlohmann::json& v) { return r.read_any(v); }
  static void write(JsonWriter& w, const nlohmann::json& v) { w.raw(dump_compact(v)); }
};

// A JSON object only (null and other types refused), kept as a DOM.
struct ObjectCodec {
  static bool read(ValueReader& r, nlohmann::json& v) {
    if (r.peek() != JsonType::Object) return r.invalid_type("a map");
    return r.read_any(v);
  }
  static void write(JsonWriter& w, const nlohmann::json& v) { w.raw(dump_compact(v)); }
};

// null reads as nullopt; anything else through C.
template <class C>
struct OptionalCodec {
  template <class T>
  static bool read(ValueReader& r, std::optional<T>& out) {
    if (r.is_null()) {
      out.reset();
      return r.read_null();
    }
    T v{};
    if (!C::read(r, v)) return false;
    out = std::move(v);
    return true;
  }
  template <class T>
  static void write(JsonWriter& w, const std::optional<T>& v) {
    if (v) {
      C::write(w, *v);
    } else {
      w.null();
    }
  }
};
template <class T>
struct Codec<std::optional<T>> : OptionalCodec<Codec<T>> {};

// A JSON array, elements through C.
template <class C>
struct VectorCodec {
  // Room taken ahead of reading. Past it the list grows with the elements read, so a long list
  // of short bad elements ("[{},{},...]") costs memory in proportion to its text, not to the
  // size of the values it would have held.
  static constexpr std::size_t kReserveBytes = 64 * 1024;

  template <class T>
  static bool read(ValueReader& r, std::vector<T>& out) {
    out.clear();
    out.reserve(std::min<std::size_t>(r.container_size(), kReserveBytes / sizeof(T)));
    return r.read_array("a sequence", [&out](ValueReader& e) {
      T v{};
      if (!C::read(e, v)) return false;
      out.push_back(std::move(v));
      return true;
    });
  }
  template <class T>
  static void write(JsonWriter& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& x : v) C::write(w, x);
    w.end_array();
  }
};
template <class T>
struct Codec<std::vector<T>> : VectorCodec<Codec<T>> {};

// Enumerations. A table lists the wire names; `expected` is the invalid-type expectation text.
//   inline constexpr EnumTable<Permission, 2> kPermissionNames{
//       "enum Permission", {{{"read", Permission::Read}, {"write", Permission::Write}}}};
//   template <> struct Codec<Permission> : StrictEnumCodec<kPermissionNames> {};  // in wire
// Names match exactly, case included. A value is a string, or an object whose only member has
// the name as key and null as value.
template <class E>
struct EnumName {
  std::string_view name;
  E value;
};
template <class E, std::size_t N>
struct EnumTable {
  std::string_view expected;
  std::array<EnumName<E>, N> names;
};

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string variant_list(std::span<const std::string_view> names);

template <const auto& kTable>
struct EnumCodecBase {
  using E = decltype(kTable.names[0].value);

  // The index of the name in the table, or nullopt when it is not there; false on failure.
  static bool read_index(ValueReader& r, std::optional<std::size_t>& index) {
    const auto name = r.read_variant(kTable.expected);
    if (!name) return false;
    index.reset();
    for (std::size_t i = 0; i < kTable.names.size(); ++i) {
      if (kTable.names[i].name == *name) index = i;
    }
    return true;
  }
  static bool unknown(ValueReader& r) {
    std::array<std::string_view, kTable.names.size()> names;
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = kTable.names[i].name;
    return r.unknown_variant(variant_list(names));
  }
  static void write(JsonWriter& w, E v) {
    for (const auto& n : kTable.names) {
      if (n.value == v) {
        w.string(n.name);
        return;
      }
    }
    w.null();  // a value without a wire name (a catch-all) is never sent
  }
};

// Any name outside the table fails the whole document.
template <const auto& kTable>
struct StrictEnumCodec : EnumCodecBase<kTable> {
  using Base = EnumCodecBase<kTable>;
  static bool read(ValueReader& r, typename Base::E& out) {
    std::optional<std::size_t> index;
    if (!Base::read_index(r, index)) return false;
    if (!index) return Base::unknown(r);
    out = kTable.names[*index].value;
    return true;
  }
};

// Any name outside the table reads as kOther.
template <const auto& kTable, auto kOther>
struct CatchAllEnumCodec : EnumCodecBase<kTable> {
  using Base = EnumCodecBase<kTable>;
  static bool read(ValueReader& r, typename Base::E& out) {
    std::optional<std::size_t> index;
    if (!Base::read_index(r, index)) return false;
    out = index ? kTable.names[*index].value : kOther;
    return true;
  }
};

// One JSON value of type T from a document. The document's text must still be alive.
template <class T>
Result<T> read_document(const JsonDocument& doc) {
  ValueReader r(doc);
  T out{};
  if (!Codec<T>::read(r, out)) return fail(r.error());
  // A codec that stops short would leave part of the document unchecked.
  if (!r.at_document_end()) {
    r.fail("value not read to its end");
    return fail(r.error());
  }
  return out;
}

// One JSON value of type T from text, with only JSON white space around it.
template <class T>
Result<T> read_json(std::string_view text) {
  auto doc = JsonDocument::parse(text);
  if (!doc) return fail(std::move(doc.error()));
  return read_document<T>(*doc);
}

// T from an already parsed value (for example a member of an error's `details`); the same
// rules, messages without a position.
template <class T>
Result<T> read_json_value(const nlohmann::json& value) {
  auto doc = JsonDocument::from_value(value);
  if (!doc) return fail(std::move(doc.error()));
  return read_document<T>(*doc);
}

template <class T>
void write_value(JsonWriter& w, const T& v) {
  Codec<T>::write(w, v);
}
template <class C, class T>
void write_value(JsonWriter& w, With<C, T> v) {
  C::write(w, v.ref);
}
template <class T>
void write_member(JsonWriter& w, std::string_view key, const T& v) {
  w.key(key);
  write_value(w, v);
}

// The compact JSON text of v.
template <class T>
std::string write_json(const T& v) {
  JsonWriter w;
  write_value(w, v);
  return std::move(w).take();
}

}  // namespace zimbrel::core::wire
