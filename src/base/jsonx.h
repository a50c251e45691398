// JSON conventions of the bridge, on top of nlohmann::json.
//
// Writing: `dumpJSON` writes "<", ">" and "&" as \u003c, \u003e, \u0026
// (also U+2028/U+2029), invalid UTF-8 as U+FFFD; `nlohmann::json` objects
// come out with keys in alphabetical order (small replies, request bodies),
// `nlohmann::ordered_json` in the order members were added (records).
// `jsonNumber` stores a double so that it prints as the shortest decimal
// that reads back the same ("4", "2.5").
//
// Reading: `parseJSON` never throws. `JSONFields` reads the members of one
// object the forgiving way: keys match exactly or else without regard to
// ASCII letter case, unknown keys are ignored, a null (or absent) member
// leaves the target untouched, and a value of the wrong type is an error
// (the first one is kept; the other members are still read).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors.h"

namespace nb {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

std::string dumpJSON(const json& j, int indent = -1);
std::string dumpJSON(const ojson& j, int indent = -1);
// Replaces <, >, &, U+2028, U+2029 in already serialised JSON text.
std::string escapeJSONHTML(std::string_view s);

json jsonNumber(double v);

// JSON text written member by member straight into a string, byte for byte
// as dumpJSON writes the same values built as an ordered_json (escapes,
// HTML escapes, U+FFFD for invalid UTF-8 included), without building them
// first: for replies made often (the setup page's state poll). Plain
// printable ASCII texts are copied as they are; any other text and any
// other value (`value(const ojson&)`) is written by dumpJSON. Keys are the
// caller's own names (printable ASCII without '"', '\\', '<', '>', '&').
// The caller keeps the nesting right; one writer per text, not shared.
class JSONText {
 public:
  JSONText& beginObject() { return open('{'); }
  JSONText& endObject() { return close('}'); }
  JSONText& beginArray() { return open('['); }
  JSONText& endArray() { return close(']'); }
  JSONText& key(std::string_view name);
  JSONText& value(std::string_view text);
  JSONText& value(const char* text) { return value(std::string_view(text)); }
  JSONText& value(const std::string& text) { return value(std::string_view(text)); }
  JSONText& value(bool v);
  JSONText& value(int64_t v);
  JSONText& value(int v) { return value(static_cast<int64_t>(v)); }
  JSONText& value(const ojson& v);
  // Room for `bytes` of text, so that a text of about that size is written
  // without growing its string again and again.
  void reserve(size_t bytes) { out_.reserve(bytes); }
  // The text so far; the writer is empty after.
  std::string take() { return std::exchange(out_, {}); }

 private:
  JSONText& open(char c);
  JSONText& close(char c);
  void separate();
  std::string out_;
  bool afterValue_ = false;  // a member or element was written at this level: a comma comes next
};

// An empty ordered object with room for `members` members. An ordered
// object keeps its members in a vector, which copies every member (nested
// values and all) each time it grows; a record built member by member
// starts here so that it never grows.
ojson jsonRecord(size_t members);

// Parses a whole JSON text; trailing non-space text is an error.
Result<json> parseJSON(std::string_view text);

// The member named `key` (exact match first, then ASCII case-insensitive), or null.
const json* jsonMember(const json& obj, std::string_view key);

class JSONFields {
 public:
  // `obj` may be any value: null reads as an empty object; anything else
  // that is not an object is an error for the record named `what`.
  JSONFields(const json& obj, std::string what);

  JSONFields& text(std::string_view key, std::string& out);
  JSONFields& boolean(std::string_view key, bool& out);
  JSONFields& integer(std::string_view key, int64_t& out);
  JSONFields& integer(std::string_view key, int& out);
  JSONFields& number(std::string_view key, double& out);
  JSONFields& texts(std::string_view key, std::vector<std::string>& out);
  // Nested object: `fn` reads it; not called when the member is absent or null.
  JSONFields& object(std::string_view key, const std::function<void(JSONFields&)>& fn);
  // Array of objects: `each` is called with a reader per element, in order;
  // a null element gives an empty reader.
  JSONFields& objects(std::string_view key, const std::function<void(JSONFields&)>& each);

  // Records an error from the caller's own checks (first error wins).
  void setError(Error e);
  Status status() const;
  bool ok() const { return !err_.has_value(); }

 private:
  const json* get(std::string_view key);
  void typeError(std::string_view key, const json& v, std::string_view want);
  const json* obj_ = nullptr;
  std::string what_;
  std::optional<Error> err_;
};

}  // namespace nb
