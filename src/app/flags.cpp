/*
 * Reads the command line by the rules of Go's flag package and prepares the texts and paths the
 * program starts with. parseBridgeFlags registers its variables with a FlagSet, which writes each
 * default at once and keeps a pointer to the variable. parse then walks the arguments, looks each
 * name up and has set convert the value and store it through that pointer, so the variables must
 * outlive the parse. Help and error texts are collected in output_ rather than printed, and the
 * caller gets them with an exit status: 0 for help, 2 for an error.
 */
#include "flags.h"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "text.h"

namespace nb {

// Only these exact spellings count: "tRUE" and "yes" fail, and a failure leaves `out` untouched.
bool parseGoBool(std::string_view s, bool& out) {
  static constexpr std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto y : yes)
    if (s == y) return out = true, true;
  for (auto n : no)
    if (s == n) return out = false, true;
  return false;
}

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores must separate digits (or follow a base prefix), as Go allows.
bool underscoreOK(std::string_view s) {
  // The class of the last character: '^' start, '0' a digit or base prefix, '_' an underscore, '!'
  // anything else. "0x_1f" passes because the prefix counts as a digit; "_1", "1__0" and "1_"
  // fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Go's ParseUint(s, 0, 64): false with range=false for a syntax error.
bool parseGoUint(std::string_view s0, uint64_t& out, bool& range) {
  range = false;
  std::string_view s = s0;
  if (s.empty()) return false;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A bare leading zero means octal: "010" is 8 and "08" is a syntax error. "0" leaves no
      // digits and gives 0, while "0x" lands here too and fails on the 'x'.
      base = 8;
      s.remove_prefix(1);
    }
  }
  bool underscores = false;
  uint64_t n = 0;
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return false;
    }
    if (d >= base) return false;
    // Tested before multiplying, since the product itself could wrap. With base 10 and n =
    // 1844674407370955161, a next digit of 5 just fits and 6 is out of range.
    if (n > (max - d) / base) return range = true, false;  // Go stops at the overflow
    n = n * base + d;
  }
  // The loop skipped the underscores, so their places are checked now, on s0 rather than s:
  // without its prefix "0x_1" would look like "_1" and be refused.
  if (underscores && !underscoreOK(s0)) return false;
  out = n;
  return true;
}

}  // namespace

// Takes one sign off and leaves the rest to parseGoUint, where a second sign is a syntax error.
// `range` tells a number that is too large from text that is no number; `out` is written only on
// success.
bool parseGoInt(std::string_view s, int64_t& out, bool& range) {
  range = false;
  if (s.empty()) return false;
  bool neg = false;
  std::string_view digits = s;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t u = 0;
  if (!parseGoUint(digits, u, range)) return false;
  const uint64_t cutoff = uint64_t(1) << 63;
  if (!neg && u >= cutoff) return range = true, false;
  // The negative side reaches one further: 9223372036854775808 is refused, but with a minus sign
  // it is the smallest int64_t.
  if (neg && u > cutoff) return range = true, false;
  // Negating while still unsigned avoids signed overflow for that smallest value.
  out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return true;
}

std::string goQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    size_t n = decodeRune(s, i, r);
    if (n == 0) {
      // A byte that does not decode is shown by its value, and moving on by one byte keeps the
      // loop from stalling.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i++;
      continue;
    }
    // Moved on before the switch, because its `continue` cases go straight to the next character.
    i += n;
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r < 0x20 || r == 0x7F) {
      out += fmt::format("\\x{:02x}", r);
    } else if ((r >= 0x80 && r <= 0xA0) || r == 0xAD || r == 0x2028 || r == 0x2029 || r == 0xFEFF) {
      out += fmt::format("\\u{:04x}", r);
    } else {
      out.append(s.substr(i - n, n));
    }
  }
  out += '"';
  return out;
}

void FlagSet::text(std::string* p, std::string name, std::string def, std::string usage) {
  *p = def;
  flags_.push_back({std::move(name), std::move(usage), std::move(def), Kind::Text, p});
}

void FlagSet::integer(int* p, std::string name, int def, std::string usage) {
  *p = def;
  flags_.push_back({std::move(name), std::move(usage), std::to_string(def), Kind::Integer, p});
}

void FlagSet::boolean(bool* p, std::string name, bool def, std::string usage) {
  *p = def;
  flags_.push_back({std::move(name), std::move(usage), def ? "true" : "false", Kind::Boolean, p});
}

const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

// The cast relies on `kind` matching the type behind `target`, which text, integer and boolean
// ensure by storing both together. A value that does not convert leaves the variable as it was.
bool FlagSet::set(const Flag& f, const std::string& value, std::string& why) const {
  switch (f.kind) {
    case Kind::Text:
      *static_cast<std::string*>(f.target) = value;
      return true;
    case Kind::Boolean: {
      bool b;
      if (!parseGoBool(value, b)) return why = "parse error", false;
      *static_cast<bool*>(f.target) = b;
      return true;
    }
    case Kind::Integer: {
      int64_t v;
      bool range;
      if (!parseGoInt(value, v, range)) return why = range ? "value out of range" : "parse error", false;
      // parseGoInt accepts 64 bits, so a value too wide for int is refused here instead of being
      // cut.
      if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
        return why = "value out of range", false;
      *static_cast<int*>(f.target) = static_cast<int>(v);
      return true;
    }
  }
  return false;
}

FlagSet::Outcome FlagSet::failf(std::string message) {
  output_ = std::move(message) + "\n" + usage();
  return Outcome::Error;
}

// Variables are not set back to their defaults here, and flags before a faulty one keep their new
// values. A repeated flag takes its last value.
FlagSet::Outcome FlagSet::parse(std::span<const std::string> args) {
  output_.clear();
  rest_.clear();
  size_t i = 0;
  for (;;) {
    if (i >= args.size()) break;
    const std::string& s = args[i];
    // A lone "-" or a word without a dash ends the flags and stays in rest_.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags
        i++;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failf("bad flag syntax: " + s);
    i++;
    bool hasValue = false;
    std::string value;
    // Only the first "=" splits, so "-api=a=b" gives the value "a=b".
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const Flag* f = find(name);
    if (!f) {
      // Reached only when no flag of that name is registered, so a program may define its own "h"
      // or "help".
      if (name == "help" || name == "h") {
        output_ = usage();
        return Outcome::Help;
      }
      return failf("flag provided but not defined: -" + name);
    }
    std::string why;
    if (f->kind == Kind::Boolean) {
      // A boolean does not take the next argument: "-verbose false" turns it on and leaves "false"
      // in rest_. Turning it off needs "-verbose=false".
      if (!hasValue) value = "true";
      if (!set(*f, value, why))
        return failf(fmt::format("invalid boolean value {} for -{}: {}", goQuote(value), name, why));
      continue;
    }
    if (!hasValue && i < args.size()) {
      // The next argument is taken even if it starts with a dash, which lets "-port -1" through as
      // a number but also makes "-api -verbose" set api to "-verbose".
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return failf("flag needs an argument: -" + name);
    if (!set(*f, value, why)) return failf(fmt::format("invalid value {} for flag -{}: {}", goQuote(value), name, why));
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::Ok;
}

std::string FlagSet::usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (f->kind == Kind::Text) line += " string";
    if (f->kind == Kind::Integer) line += " int";
    // A one-letter boolean keeps its help on the same line.
    if (line.size() <= 4)
      line += "\t";
    else
      line += "\n    \t";
    std::string usage = f->usage;
    // The step of 6 is the length of the inserted text; a shorter one would find the same newline
    // again and never finish.
    for (size_t p = 0; (p = usage.find('\n', p)) != std::string::npos; p += 6) usage.replace(p, 1, "\n    \t");
    line += usage;
    // Defaults that are empty, 0 or false are left out of the help.
    bool zero = (f->kind == Kind::Text && f->def.empty()) || (f->kind == Kind::Integer && f->def == "0") ||
                (f->kind == Kind::Boolean && f->def == "false");
    if (!zero) line += f->kind == Kind::Text ? " (default " + goQuote(f->def) + ")" : " (default " + f->def + ")";
    out += line + "\n";
  }
  return out;
}

ParsedFlags parseBridgeFlags(std::string_view program, std::span<const std::string> args, std::string dataDefault) {
  ParsedFlags r;
  BridgeFlags& b = r.flags;
  // fs holds pointers into r.flags, so r has to stay in place until parse is done.
  FlagSet fs{std::string(program)};
  fs.text(&b.api, "api", std::string(defaultAPI), "Nadrel Halvo API");
  fs.integer(&b.port, "port", defaultPort, "local setup page port (127.0.0.1 only)");
  fs.text(&b.data, "data", std::move(dataDefault), "folder for the Bridge settings");
  fs.boolean(&b.noBrowser, "no-browser", false, "do not open the setup page");
  fs.text(&b.model, "model", "", "detection model (default: models/yolox_tiny.onnx next to the program)");
  fs.text(&b.testImage, "test-image", "", "run detection on one JPEG/PNG and exit (installation check)");
  fs.boolean(&b.verbose, "verbose", false, "also log the WebRTC connection details");
  switch (fs.parse(args)) {
    case FlagSet::Outcome::Ok:
      break;
    case FlagSet::Outcome::Help:
      r.exitStatus = 0;
      r.output = fs.output();
      break;
    case FlagSet::Outcome::Error:
      r.exitStatus = 2;
      r.output = fs.output();
      break;
  }
  return r;
}

std::string bannerText(bool keepsRunning) {
  return fmt::format("Nadrel Bridge {} - Nadrel Halvo for your existing cameras\n{}", bridgeVersion,
                     keepsRunning ? "Keep this window open while the cameras should be watched. Close it to stop.\n" : "");
}

// A path given by flag is returned as it is, without checking that it exists.
std::string modelPath(const std::string& flag, const std::string& exePath) {
  if (!flag.empty()) return flag;
  // '/' everywhere, and the system's own separator ('\\' on Windows).
  const char separators[] = {'/', static_cast<char>(std::filesystem::path::preferred_separator), '\0'};
  auto slash = exePath.find_last_of(separators);
  // The slash is kept, so "/opt/nb/bridge" gives "/opt/nb/". With no folder in exePath the model
  // is looked for relative to the working directory.
  std::string dir = (exePath.empty() || slash == std::string::npos) ? "" : exePath.substr(0, slash + 1);
  std::string preferred = dir + "models/yolox_tiny.onnx";
  std::string shipped = dir + "models/yolox_nano.onnx";
  std::error_code ec;
  // The smaller model is chosen only when it exists and the preferred one does not. If neither is
  // there, the preferred path is returned, so callers must expect a missing file. The error_code
  // overload keeps a failed lookup from throwing.
  if (!std::filesystem::is_regular_file(preferred, ec) && std::filesystem::is_regular_file(shipped, ec))
    return shipped;
  return preferred;
}

std::string cloudBase(std::string_view api) {
  while (!api.empty() && api.back() == '/') api.remove_suffix(1);
  // With all trailing slashes gone, a path starting with "/" can be appended without doubling it;
  // text of nothing but slashes becomes empty.
  return std::string(api);
}

}  // namespace nb
