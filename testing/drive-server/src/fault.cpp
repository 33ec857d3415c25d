/*
 * Builds the ready-made faults a rule can carry, and decides whether a request falls under a
 * method and path pattern. Each factory starts from a default Fault and sets just the members it
 * needs, so the struct's defaults decide the rest, and the modifiers chain onto that temporary.
 * Matching completes a relative pattern first, then compares it with the request's target by a
 * recursive glob.
 */
#include "fault.hpp"

#include "fault_match.hpp"
#include "wire/text_forms.hpp"

namespace zimbrel::testing::drive_server {
namespace {

bool glob(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern.front() == '*') {
    for (std::size_t i = 0;; ++i) {
      // Tried before the stop test, so a star may take nothing or end right before a slash.
      if (glob(pattern.substr(1), text.substr(i))) return true;
      if (i == text.size() || text[i] == '/') return false;
    }
  }
  return !text.empty() && pattern.front() == text.front() &&
         glob(pattern.substr(1), text.substr(1));
}

}  // namespace

Fault Fault::error(int status, std::string code, std::string message, std::string details_json) {
  Fault f;
  f.status = status;
  f.error_code = std::move(code);
  f.error_message = std::move(message);
  f.error_details = std::move(details_json);
  return f;
}

Fault Fault::bare(int status, std::string body) {
  Fault f;
  f.status = status;
  f.body = std::move(body);
  return f;
}

Fault Fault::raw(std::string body, int status) {
  Fault f;
  f.status = status;
  f.body = std::move(body);
  return f;
}

Fault Fault::rewrite(std::function<std::string(const std::string&)> fn) {
  Fault f;
  f.rewrite_body = std::move(fn);
  return f;
}

Fault Fault::dropped(Drop where) {
  Fault f;
  f.drop = where;
  return f;
}

Fault Fault::held() {
  Fault f;
  f.hold = true;
  return f;
}

Fault Fault::held_answer() {
  Fault f;
  f.hold = true;
  f.answer_first = true;
  return f;
}

// Returns a reference to the same object, so a chain on a factory's temporary must be stored
// within that full expression.
Fault&& Fault::with_retry_after(std::string value) && {
  retry_after = std::move(value);
  return std::move(*this);
}

Fault&& Fault::with_apply(bool value) && {
  apply = value;
  return std::move(*this);
}

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    // The first of several matching headers wins.
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::string RecordedRequest::path() const { return std::string(split_target(target).path); }

bool request_matches(const std::string& method, const std::string& pattern,
                     const RecordedRequest& request) {
  if (!method.empty() && method != request.method) return false;
  if (pattern.empty()) return true;
  std::string full = pattern.starts_with("/api/") ? pattern : "/api/v1" + pattern;
  const bool with_query = full.find('?') != std::string::npos;
  return glob(full,
              with_query ? std::string_view(request.target) : split_target(request.target).path);
}

}  // namespace zimbrel::testing::drive_server
