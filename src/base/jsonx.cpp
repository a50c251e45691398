/*
 * Writes and reads JSON text on top of the JSON library's values. On the way out, dumpJSON
 * serialises a value and then escapes the result, while JSONText appends tokens straight to a
 * string and goes through dumpJSON for whole values and for text that needs escaping. On the way
 * in, parseJSON yields a value and JSONFields copies members out of it through jsonMember, leaving
 * a target as it was when its member is absent or null. Reads can be chained because the first
 * error is kept until status is asked for it.
 */
#include "jsonx.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace nb {

namespace {

// The text escapeJSONHTML puts in place of the bytes at `s[i]` and how many
// bytes it replaces, or nullptr when they stay.
const char* htmlEscape(std::string_view s, size_t i, size_t& len) {
  len = 1;
  switch (s[i]) {
    case '<': return "\\u003c";
    case '>': return "\\u003e";
    case '&': return "\\u0026";
    case '\xE2':
      // The length is tested first, so a text that ends inside the sequence is left alone. E2 80
      // A8 is U+2028 and E2 80 A9 is U+2029.
      if (i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
        len = 3;
        return s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      }
      return nullptr;
    default: return nullptr;
  }
}

// Appends `s` escaped from `from` on, copying the runs between
// replacements whole.
void appendEscaped(std::string& out, std::string_view s, size_t from) {
  // Bytes from run up to i are still to be copied. For "a<b" the loop appends "a" and the
  // replacement at i = 1, sets run to 2, and the last append adds "b".
  size_t run = from;
  for (size_t i = from; i < s.size();) {
    size_t len;
    const char* with = htmlEscape(s, i, len);
    if (!with) {
      i++;
      continue;
    }
    out.append(s, run, i - run);
    out += with;
    i += len;
    run = i;
  }
  out.append(s, run);
}

// The first byte from which escapeJSONHTML changes `s`, or npos.
size_t firstEscape(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    size_t len;
    if (htmlEscape(s, i, len)) return i;
  }
  return std::string_view::npos;
}

// escapeJSONHTML on a text of our own: most have nothing to escape and
// are kept as they are, without a copy.
void escapeInPlace(std::string& s) {
  size_t first = firstEscape(s);
  if (first == std::string::npos) return;
  std::string out;
  out.reserve(s.size() + 32);
  out.append(s, 0, first);
  appendEscaped(out, s, first);
  s = std::move(out);
}

}  // namespace

std::string escapeJSONHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  appendEscaped(out, s, 0);
  return out;
}

std::string dumpJSON(const json& j, int indent) {
  // The replace handler puts U+FFFD for invalid UTF-8, where the default one would throw. Escaping
  // the finished text cannot damage its syntax, since the characters replaced occur in JSON only
  // inside strings.
  std::string out = j.dump(indent, ' ', false, json::error_handler_t::replace);
  escapeInPlace(out);
  return out;
}

std::string dumpJSON(const ojson& j, int indent) {
  std::string out = j.dump(indent, ' ', false, ojson::error_handler_t::replace);
  escapeInPlace(out);
  return out;
}

// A comma is due only after a finished value. Open, key "a", value 1, key "b", value 2, close
// gives {"a":1,"b":2}: open and key leave the flag false, so nothing precedes the first member or
// a member's value.
void JSONText::separate() {
  if (afterValue_) out_ += ',';
  afterValue_ = false;
}

JSONText& JSONText::open(char c) {
  separate();
  out_ += c;
  return *this;
}

JSONText& JSONText::close(char c) {
  out_ += c;
  afterValue_ = true;
  return *this;
}

// The name is copied unescaped, so it must hold nothing that JSON would escape.
JSONText& JSONText::key(std::string_view name) {
  separate();
  out_ += '"';
  out_ += name;
  out_ += "\":";
  return *this;
}

namespace {
// The bytes a text may hold to be copied as it is: printable ASCII but for
// the escaped ones.
constexpr std::array<bool, 256> kPlainBytes = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c <= 0x7E; c++) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();
}  // namespace

JSONText& JSONText::value(std::string_view text) {
  bool plain = std::all_of(text.begin(), text.end(), [](char c) { return kPlainBytes[static_cast<unsigned char>(c)]; });
  // Quotes, control characters and all non-ASCII text take this slower way, which escapes them and
  // replaces invalid UTF-8.
  if (!plain) return value(ojson(text));
  separate();
  out_ += '"';
  out_ += text;
  out_ += '"';
  afterValue_ = true;
  return *this;
}

JSONText& JSONText::value(bool v) {
  separate();
  out_ += v ? "true" : "false";
  afterValue_ = true;
  return *this;
}

JSONText& JSONText::value(int64_t v) {
  separate();
  char b[24];
  // The longest int64_t takes 20 characters with its sign, so the buffer suffices and ec needs no
  // check.
  auto [end, ec] = std::to_chars(b, b + sizeof b, v);
  out_.append(b, end);
  afterValue_ = true;
  return *this;
}

JSONText& JSONText::value(const ojson& v) {
  separate();
  out_ += dumpJSON(v);
  afterValue_ = true;
  return *this;
}

ojson jsonRecord(size_t members) {
  ojson j = ojson::object();
  j.get_ref<ojson::object_t&>().reserve(members);
  return j;
}

json jsonNumber(double v) {
  // Whole numbers are written without a fraction: 3.0 becomes 3, while 2.5 stays a double. The
  // bound keeps the cast within int64_t, and isfinite keeps NaN and infinities away from it.
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15) return json(static_cast<int64_t>(v));
  return json(v);
}

Result<json> parseJSON(std::string_view text) {
  // The last argument turns exceptions off; a failed parse, empty text included, comes back as a
  // discarded value.
  json j = json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return fail(Error::msg("invalid JSON"));
  return j;
}

namespace {
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
const char* typeName(const json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}
}  // namespace

const json* jsonMember(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  // An exact match wins over one that differs in ASCII case: with "ID" and "id" present, the key
  // "id" finds the second. The pointer returned leads into obj and lives no longer than it.
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i)
    if (equalFold(i.key(), key)) return &*i;
  return nullptr;
}

// Null counts as an object without members, not as an error. Only the address of obj is kept, so
// it must outlive the reader.
JSONFields::JSONFields(const json& obj, std::string what) : what_(std::move(what)) {
  if (obj.is_object())
    obj_ = &obj;
  else if (!obj.is_null())
    err_ = errorf("json: cannot unmarshal {} into {}", typeName(obj), what_);
}

const json* JSONFields::get(std::string_view key) {
  if (!obj_) return nullptr;
  const json* v = jsonMember(*obj_, key);
  if (!v || v->is_null()) return nullptr;
  return v;
}

void JSONFields::typeError(std::string_view key, const json& v, std::string_view want) {
  setError(errorf("json: cannot unmarshal {} into field {}.{} of type {}", typeName(v), what_, key, want));
}

void JSONFields::setError(Error e) {
  // Later errors are dropped, so the first one met is reported.
  if (!err_) err_ = std::move(e);
}

Status JSONFields::status() const {
  if (err_) return fail(*err_);
  return {};
}

JSONFields& JSONFields::text(std::string_view key, std::string& out) {
  if (const json* v = get(key)) {
    if (v->is_string())
      out = v->get<std::string>();
    else
      typeError(key, *v, "string");
  }
  return *this;
}

JSONFields& JSONFields::boolean(std::string_view key, bool& out) {
  if (const json* v = get(key)) {
    if (v->is_boolean())
      out = v->get<bool>();
    else
      typeError(key, *v, "bool");
  }
  return *this;
}

JSONFields& JSONFields::integer(std::string_view key, int64_t& out) {
  if (const json* v = get(key)) {
    // An unsigned value above INT64_MAX would wrap to a negative one, so it is a type error, as is
    // 3.0, which is stored as a float.
    if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)))
      out = v->get<int64_t>();
    else
      typeError(key, *v, "int");
  }
  return *this;
}

JSONFields& JSONFields::integer(std::string_view key, int& out) {
  // Starting from the current value means an absent or mistyped member just writes it back.
  int64_t x = out;
  bool before = ok();
  integer(key, x);
  // Skipped only when this very read failed; an error from an earlier field does not stop this one
  // from being stored.
  if (ok() || !before) {
    if (x < std::numeric_limits<int>::min() || x > std::numeric_limits<int>::max()) {
      if (const json* v = get(key)) typeError(key, *v, "int");
    } else {
      out = static_cast<int>(x);
    }
  }
  return *this;
}

JSONFields& JSONFields::number(std::string_view key, double& out) {
  if (const json* v = get(key)) {
    if (v->is_number())
      out = v->get<double>();
    else
      typeError(key, *v, "float64");
  }
  return *this;
}

JSONFields& JSONFields::texts(std::string_view key, std::vector<std::string>& out) {
  if (const json* v = get(key)) {
    if (!v->is_array()) {
      typeError(key, *v, "[]string");
      return *this;
    }
    // Built aside and moved in whole. Each element keeps its place: ["a", null, 3] gives "a" and
    // two empty texts, with an error for the 3.
    std::vector<std::string> r;
    r.reserve(v->size());
    for (const auto& e : *v) {
      if (e.is_string())
        r.push_back(e.get<std::string>());
      else if (e.is_null())
        r.emplace_back();
      else {
        typeError(key, e, "string");
        r.emplace_back();
      }
    }
    out = std::move(r);
  }
  return *this;
}

JSONFields& JSONFields::object(std::string_view key, const std::function<void(JSONFields&)>& fn) {
  if (const json* v = get(key)) {
    // The dotted path names the nested field in errors. If the member is not an object, fn still
    // runs, but its reads find nothing and the error is passed up.
    JSONFields sub(*v, what_ + "." + std::string(key));
    fn(sub);
    if (!sub.ok()) setError(*sub.err_);
  }
  return *this;
}

JSONFields& JSONFields::objects(std::string_view key, const std::function<void(JSONFields&)>& each) {
  if (const json* v = get(key)) {
    if (!v->is_array()) {
      typeError(key, *v, "array");
      return *this;
    }
    for (const auto& e : *v) {
      // A null element still gets its call, with every field absent, so the calls match the
      // array's length.
      JSONFields sub(e, what_ + "." + std::string(key));
      each(sub);
      if (!sub.ok()) setError(*sub.err_);
    }
  }
  return *this;
}

}  // namespace nb
