// The command line of the bridge.
//
// Rules (the usual "flag" package conventions): a flag is its name after
// one or two dashes, its value either joined by "=" or the next argument;
// a boolean flag is given by its name alone (true) or with "=" and one of
// 1 t T TRUE true True 0 f F FALSE false False; integers take Go's base
// prefixes (0x, 0o, 0b, leading 0) and "_" between digits. "--" ends the
// flags; parsing also stops at the first argument that is not a flag ("-"
// alone is not a flag); what follows is ignored. A flag may be repeated:
// the last value wins. "-h"/"-help" asks for the usage listing.
//
// Nothing here prints or exits: `parseBridgeFlags` returns the text meant
// for the standard error stream and the exit status, and the entry acts on
// them. No shared state; safe from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nb {

// The program version, as shown in the banner and sent to the cloud.
inline constexpr std::string_view bridgeVersion = NB_VERSION;  // "0.1.1", from the build
// The default cloud base address (the "api" flag).
inline constexpr std::string_view defaultAPI = "https://halvo.nadrel.com";
// The default setup page port (the "port" flag).
inline constexpr int defaultPort = 8737;

// A small Go-style flag set: text, integer and boolean flags bound to
// variables, parsed from an argument list, with a usage listing in the
// layout of Go's flag.PrintDefaults (flags sorted by name).
class FlagSet {
 public:
  enum class Outcome { Ok, Help, Error };

  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Binds `*p` to the flag `name`; `*p` takes the default at once.
  void text(std::string* p, std::string name, std::string def, std::string usage);
  void integer(int* p, std::string name, int def, std::string usage);
  void boolean(bool* p, std::string name, bool def, std::string usage);

  // Parses `args` (without the program name). On Help, `output()` holds the
  // usage listing; on Error, the parser's message, a line feed and the
  // listing.
  Outcome parse(std::span<const std::string> args);
  const std::string& output() const { return output_; }
  // The arguments after the flags.
  const std::vector<std::string>& rest() const { return rest_; }

  // "Usage of <program>:" and one entry per flag.
  std::string usage() const;

 private:
  enum class Kind { Text, Integer, Boolean };
  struct Flag {
    std::string name, usage, def;
    Kind kind;
    void* target;
  };
  const Flag* find(std::string_view name) const;
  bool set(const Flag& f, const std::string& value, std::string& why) const;
  Outcome failf(std::string message);

  std::string program_;
  std::vector<Flag> flags_;
  std::string output_;
  std::vector<std::string> rest_;
};

// The bridge's flags with their values after parsing.
struct BridgeFlags {
  std::string api = std::string(defaultAPI);  // "api": cloud base address
  int port = defaultPort;                     // "port": setup page port on 127.0.0.1
  std::string data;                           // "data": data folder
  bool noBrowser = false;                     // "no-browser"
  std::string model;                          // "model": empty = models/yolox_tiny.onnx next to the program
  std::string testImage;                      // "test-image": run the self-test on it and exit
  bool verbose = false;                       // "verbose": keep the room client's own log
};

struct ParsedFlags {
  BridgeFlags flags;
  // -1: go on; 0: usage was asked for; 2: a command-line error.
  int exitStatus = -1;
  // For the standard error stream when exitStatus is not -1.
  std::string output;
};

// Parses the bridge's command line. `program` is argv[0] (named in the
// usage heading); `dataDefault` is the default of "data" (configDir()).
ParsedFlags parseBridgeFlags(std::string_view program, std::span<const std::string> args, std::string dataDefault);

// Start-up rules of the entry that follow from the command line.

// The two banner lines, each ending in a line feed. A run that only checks
// the detector on a picture (-test-image) ends by itself, so it gets the
// first line alone, not the request to keep the window open.
std::string bannerText(bool keepsRunning = true);
// The model file: `flag` when not empty, else models/yolox_tiny.onnx in the
// folder of `exePath` (relative to the current folder when exePath is empty)
// when that file exists or the shipped models/yolox_nano.onnx beside it does
// not, else that shipped model.
std::string modelPath(const std::string& flag, const std::string& exePath);
// The cloud client's base address: the effective "api" value without any
// trailing "/".
std::string cloudBase(std::string_view api);

// Go's strconv.ParseBool and ParseInt(s, 0, 64), for the flag values.
// parseGoInt sets `range` when the number is well formed but too large.
bool parseGoBool(std::string_view s, bool& out);
bool parseGoInt(std::string_view s, int64_t& out, bool& range);
// A double-quoted Go-style literal of `s` (as %q prints it).
std::string goQuote(std::string_view s);

}  // namespace nb
