#include "wire/json_document.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>

namespace zimbrel::core::wire {
namespace {

// A pointer iterator that publishes how many bytes nlohmann's lexer has taken, so the SAX
// callbacks know where each token ended (nlohmann 3.11 gives them no position).
class CountingIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* p, const char* base, std::size_t* consumed)
      : p_(p), base_(base), consumed_(consumed) {}

  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    *consumed_ = static_cast<std::size_t>(p_ - base_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }

 private:
  const char* p_ = nullptr;
  const char* base_ = nullptr;
  std::size_t* consumed_ = nullptr;
};

// nlohmann's message without its prefix and without the "last read" excerpt, which could
// quote a secret from the document (a device token next to the fault).
std::string sanitized_parse_message(const std::string& what, const std::string& last_token) {
  std::string msg = what;
  if (auto close = msg.find("] "); msg.starts_with("[json.exception.") && close != msg.npos) {
    msg.erase(0, close + 2);
  }
  if (msg.starts_with("parse error")) {
    if (auto colon = msg.find(": "); colon != msg.npos) msg.erase(0, colon + 2);
  }
  const std::string excerpt = "; last read: '" + last_token + "'";
  if (auto at = msg.find(excerpt); at != msg.npos) msg.erase(at, excerpt.size());
  // Should the excerpt ever differ from last_token, still drop everything from it on.
  if (auto at = msg.find("; last read:"); at != msg.npos) msg.erase(at);
  return msg;
}

}  // namespace

// Builds a JsonDocument from SAX events (or from a parsed value), enforcing the shared rules.
class DocumentBuilder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  // `source` is the parsed text; nullopt when tokens come from a parsed value (no positions).
  DocumentBuilder(JsonDocument& doc, std::optional<std::string_view> source)
      : doc_(doc), source_(source.value_or(std::string_view())), positions_(source.has_value()) {}

  const std::optional<std::string>& error() const { return error_; }
  std::size_t* consumed() { return &consumed_; }

  bool null() { return scalar(TokenKind::Null, 0, 0); }
  bool boolean(bool v) { return scalar(v ? TokenKind::True : TokenKind::False, 0, 0); }
  bool number_integer(number_integer_t v) {
    return number(TokenKind::NegInt, static_cast<std::uint64_t>(v), 0);
  }
  bool number_unsigned(number_unsigned_t v) { return number(TokenKind::UInt, v, 0); }
  bool number_float(number_float_t /*v*/, const string_t& raw) {
    const std::uint64_t off = doc_.arena_.size();
    doc_.arena_ += raw;
    return number(TokenKind::Float, off, static_cast<std::uint32_t>(raw.size()));
  }
  bool string(string_t& v) {
    const std::uint64_t off = doc_.arena_.size();
    doc_.arena_ += v;
    return scalar(TokenKind::String, off, static_cast<std::uint32_t>(v.size()));
  }
  bool binary(binary_t& /*v*/) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t /*elements*/) { return open(TokenKind::BeginObject); }
  bool start_array(std::size_t /*elements*/) { return open(TokenKind::BeginArray); }
  bool end_object() { return close(TokenKind::EndObject); }
  bool end_array() { return close(TokenKind::EndArray); }

  // A repeated name is kept as a member of its own: only a record that reads the member can
  // tell whether a repeat matters (json_codec.hpp).
  bool key(string_t& k) {
    const std::uint64_t off = doc_.arena_.size();
    doc_.arena_ += k;
    ++doc_.tokens_[frames_.back()].len;
    push(TokenKind::Key, off, static_cast<std::uint32_t>(k.size()));
    return true;
  }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) {
    error_ = sanitized_parse_message(ex.what(), last_token) + where(position);
    return false;
  }

  // Appends the tokens of a parsed value (from_value). Recursion is bounded by kMaxDepth.
  bool add_value(const nlohmann::json& v);

 private:
  std::uint32_t position() const {
    return positions_ ? static_cast<std::uint32_t>(consumed_) : kNoPosition;
  }

  void push(TokenKind kind, std::uint64_t data, std::uint32_t len) {
    doc_.tokens_.push_back(Token{kind, len, position(), data});
  }

  // A value starts: an element of an enclosing array counts.
  void count_element() {
    if (!frames_.empty() && doc_.tokens_[frames_.back()].kind == TokenKind::BeginArray) {
      ++doc_.tokens_[frames_.back()].len;
    }
  }

  bool scalar(TokenKind kind, std::uint64_t data, std::uint32_t len) {
    count_element();
    push(kind, data, len);
    return true;
  }

  bool number(TokenKind kind, std::uint64_t data, std::uint32_t len) {
    // The lexer has read one byte past a number unless the text ended; numbers end in a digit.
    if (consumed_ > 0 && consumed_ <= source_.size() &&
        (source_[consumed_ - 1] < '0' || source_[consumed_ - 1] > '9')) {
      --consumed_;
      const bool ok = scalar(kind, data, len);
      ++consumed_;
      return ok;
    }
    return scalar(kind, data, len);
  }

  bool open(TokenKind kind) {
    if (frames_.size() >= static_cast<std::size_t>(JsonDocument::kMaxDepth)) {
      return fail("recursion limit exceeded");
    }
    count_element();
    frames_.push_back(static_cast<std::uint32_t>(doc_.tokens_.size()));
    push(kind, 0, 0);
    return true;
  }

  bool close(TokenKind kind) {
    const std::uint32_t begin = frames_.back();
    doc_.tokens_[begin].data = doc_.tokens_.size();
    push(kind, begin, 0);
    frames_.pop_back();
    return true;
  }

  std::string where(std::size_t pos) const {
    return doc_.where(positions_ ? static_cast<std::uint32_t>(pos) : kNoPosition);
  }

  bool fail(std::string message) {
    error_ = std::move(message) + where(consumed_);
    return false;
  }

  JsonDocument& doc_;
  std::string_view source_;
  bool positions_;
  std::size_t consumed_ = 0;
  std::vector<std::uint32_t> frames_;  // token indexes of the open containers' Begin tokens
  std::optional<std::string> error_;
};

bool DocumentBuilder::add_value(const nlohmann::json& v) {
  using value_t = nlohmann::json::value_t;
  switch (v.type()) {
    case value_t::null:
    case value_t::discarded:
      return null();
    case value_t::boolean:
      return boolean(v.get<bool>());
    case value_t::number_integer: {
      const auto n = v.get<std::int64_t>();
      return n < 0 ? number_integer(n) : number_unsigned(static_cast<std::uint64_t>(n));
    }
    case value_t::number_unsigned:
      return number_unsigned(v.get<std::uint64_t>());
    case value_t::number_float:
      return number_float(v.get<double>(), v.dump());
    case value_t::string: {
      std::string s = v.get<std::string>();
      return string(s);
    }
    case value_t::binary:
      return fail("binary values are not JSON");
    case value_t::object: {
      if (!start_object(v.size())) return false;
      for (const auto& [k, member] : v.items()) {
        std::string name = k;
        if (!key(name) || !add_value(member)) return false;
      }
      return end_object();
    }
    case value_t::array: {
      if (!start_array(v.size())) return false;
      for (const auto& element : v) {
        if (!add_value(element)) return false;
      }
      return end_array();
    }
  }
  return fail("unknown JSON value");
}

Result<JsonDocument> JsonDocument::parse(std::string_view text) {
  JsonDocument doc;
  if (text.data() == nullptr) text = std::string_view("", 0);
  doc.source_ = text;
  doc.has_source_ = true;
  if (text.size() >= kNoPosition) return fail(CoreError::protocol("document too large"));
  // nlohmann skips a byte-order mark silently; only white space may precede the value.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return fail(CoreError::protocol("unexpected byte order mark" + doc.where(1)));
  }
  // Server answers run at about one token per 20 bytes, most of them string text; starting
  // from a generous guess saves copying a large page as it grows.
  doc.tokens_.reserve(text.size() / 16 + 4);
  doc.arena_.reserve(text.size() / 2);
  DocumentBuilder builder(doc, text);
  const char* base = text.data();
  CountingIterator first(base, base, builder.consumed());
  CountingIterator last(base + text.size(), base, builder.consumed());
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception&) {
    // Allocation failure inside the parser; nothing of the document is usable.
    return fail(CoreError::protocol("document could not be parsed"));
  }
  if (!ok) {
    return fail(CoreError::protocol(builder.error().value_or("invalid JSON")));
  }
  // nlohmann's lexer takes a NUL byte between tokens for the end of the input, so "{}\0x"
  // would pass; a NUL is never valid there (nor, unescaped, inside a string).
  if (const auto nul = text.find('\0'); nul != text.npos) {
    return fail(CoreError::protocol("trailing characters" +
                                    doc.where(static_cast<std::uint32_t>(nul + 1))));
  }
  return doc;
}

Result<JsonDocument> JsonDocument::from_value(const nlohmann::json& value) {
  JsonDocument doc;
  DocumentBuilder builder(doc, std::nullopt);
  if (!builder.add_value(value)) {
    return fail(CoreError::protocol(builder.error().value_or("invalid JSON value")));
  }
  return doc;
}

std::string_view JsonDocument::container_source(std::size_t begin) const {
  if (!has_source_ || begin >= tokens_.size()) return {};
  const Token& open = tokens_[begin];
  if (open.kind != TokenKind::BeginObject && open.kind != TokenKind::BeginArray) return {};
  // A Begin token ends right after its bracket, the matching End token right after its own.
  const Token& close = tokens_[open.data];
  return source_.substr(open.pos - 1, close.pos - open.pos + 1);
}

std::string JsonDocument::where(std::uint32_t pos) const {
  if (pos == kNoPosition || !has_source_) return {};
  const std::string_view before = source_.substr(0, std::min<std::size_t>(pos, source_.size()));
  const std::size_t line =
      1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t nl = before.rfind('\n');
  const std::size_t column = nl == before.npos ? before.size() : before.size() - nl - 1;
  return fmt::format(" at line {} column {}", line, column);
}

}  // namespace zimbrel::core::wire
