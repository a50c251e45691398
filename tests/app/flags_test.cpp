// The command line: the flag table, the parsing rules and the usage
// listing; and the start-up rules that follow from it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "flags.h"
#include "paths.h"
#include "sys.h"

using namespace nb;

namespace {

// The last argument is the default data folder. Being fixed, it gives the same defaults and usage
// listing on every machine.
ParsedFlags parse(std::vector<std::string> args) { return parseBridgeFlags("nadrel-bridge", args, "/home/u/.config/NadrelBridge"); }

// Compared byte for byte: each description line starts with four spaces and a tab. String defaults
// are quoted, the port is not, and a flag whose default is empty or false shows none; the one for
// -model is part of its description.
const char* usageText = R"(Usage of nadrel-bridge:
  -api string
    	Nadrel Halvo API (default "https://halvo.nadrel.com")
  -data string
    	folder for the Bridge settings (default "/home/u/.config/NadrelBridge")
  -model string
    	detection model (default: models/yolox_tiny.onnx next to the program)
  -no-browser
    	do not open the setup page
  -port int
    	local setup page port (127.0.0.1 only) (default 8737)
  -test-image string
    	run detection on one JPEG/PNG and exit (installation check)
  -verbose
    	also log the WebRTC connection details
)";

}  // namespace

TEST(Flags, DefaultsAndUsageListing) {
  auto r = parse({});
  // An exitStatus of -1 means the program should go on; 0 and 2 are the statuses to exit with
  // after printing output.
  EXPECT_EQ(r.exitStatus, -1);
  EXPECT_EQ(r.flags.api, "https://halvo.nadrel.com");
  EXPECT_EQ(r.flags.port, 8737);
  EXPECT_EQ(r.flags.data, "/home/u/.config/NadrelBridge");
  EXPECT_FALSE(r.flags.noBrowser);
  EXPECT_EQ(r.flags.model, "");
  EXPECT_EQ(r.flags.testImage, "");
  EXPECT_FALSE(r.flags.verbose);

  // Help ends the parsing at once: the valid -port before it is accepted and the unknown -bogus
  // after it is not reported.
  for (const char* h : {"-h", "-help", "--help", "--h", "-h=1"}) {
    auto help = parse({"-port", "1", h, "-bogus"});
    EXPECT_EQ(help.exitStatus, 0) << h;
    EXPECT_EQ(help.output, usageText) << h;
  }
}

TEST(Flags, ParsingRules) {
  using Check = std::function<void(const BridgeFlags&)>;
  // Each check looks only at the flags its case is about. A flag that needs a value takes the next
  // argument whatever it looks like: in "-api -port" the api becomes "-port" and the port stays
  // 8737. Prefixes choose the base, so 0x10 gives 16 and 010 gives 8.
  struct Case {
    std::vector<std::string> args;
    Check check;
  } cases[] = {
      {{"-port", "9000", "-no-browser"}, [](auto& f) { EXPECT_EQ(f.port, 9000); EXPECT_TRUE(f.noBrowser); }},
      {{"--port=9001", "--verbose"}, [](auto& f) { EXPECT_EQ(f.port, 9001); EXPECT_TRUE(f.verbose); }},
      {{"-api=https://x//", "-data", "/d=x"}, [](auto& f) { EXPECT_EQ(f.api, "https://x//"); EXPECT_EQ(f.data, "/d=x"); }},
      {{"-api="}, [](auto& f) { EXPECT_EQ(f.api, ""); }},
      {{"-api", "-port"}, [](auto& f) { EXPECT_EQ(f.api, "-port"); EXPECT_EQ(f.port, 8737); }},
      {{"-port", "1", "-port", "2"}, [](auto& f) { EXPECT_EQ(f.port, 2); }},
      {{"-port", "0x10"}, [](auto& f) { EXPECT_EQ(f.port, 16); }},
      {{"-port", "010"}, [](auto& f) { EXPECT_EQ(f.port, 8); }},
      {{"-port", "9_000"}, [](auto& f) { EXPECT_EQ(f.port, 9000); }},
      {{"-port=+7"}, [](auto& f) { EXPECT_EQ(f.port, 7); }},
      {{"-verbose=false", "-no-browser=T"}, [](auto& f) { EXPECT_FALSE(f.verbose); EXPECT_TRUE(f.noBrowser); }},
      {{"-verbose=0", "-no-browser=TRUE"}, [](auto& f) { EXPECT_FALSE(f.verbose); EXPECT_TRUE(f.noBrowser); }},
      // A boolean never takes the next argument: parsing stops at "false".
      {{"-no-browser", "false", "-port", "1"}, [](auto& f) { EXPECT_TRUE(f.noBrowser); EXPECT_EQ(f.port, 8737); }},
      {{"-port", "5", "--", "-port", "6"}, [](auto& f) { EXPECT_EQ(f.port, 5); }},
      {{"serve", "-port", "6"}, [](auto& f) { EXPECT_EQ(f.port, 8737); }},
      {{"-", "-port", "6"}, [](auto& f) { EXPECT_EQ(f.port, 8737); }},
      {{"-model", "m.onnx", "-test-image", "a b.jpg"},
       [](auto& f) { EXPECT_EQ(f.model, "m.onnx"); EXPECT_EQ(f.testImage, "a b.jpg"); }},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    // ASSERT, because the flags mean nothing after a failed parse; line shows the arguments of the
    // case.
    ASSERT_EQ(r.exitStatus, -1) << line << r.output;
    c.check(r.flags);
  }
}

TEST(Flags, CommandLineErrors) {
  // Messages name the flag with one dash, even when two were typed. "-port=" has an empty value
  // and fails to parse, while "-port" at the end lacks its argument. 99999999999 would fit in 64
  // bits, so the port is held to a narrower range.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--no_browser"}, "flag provided but not defined: -no_browser"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port="}, "invalid value \"\" for flag -port: parse error"},
      {{"-port", "99999999999"}, "invalid value \"99999999999\" for flag -port: value out of range"},
      {{"-port", "1_"}, "invalid value \"1_\" for flag -port: parse error"},
      {{"-port", "0x"}, "invalid value \"0x\" for flag -port: parse error"},
      {{"-api"}, "flag needs an argument: -api"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"-verbose=yes"}, "invalid boolean value \"yes\" for -verbose: parse error"},
      {{"-no-browser=\x01\"\xff"}, "invalid boolean value \"\\x01\\\"\\xff\" for -no-browser: parse error"},
      {{"---port"}, "bad flag syntax: ---port"},
      {{"-=1"}, "bad flag syntax: -=1"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    EXPECT_EQ(r.exitStatus, 2) << c.message;
    EXPECT_EQ(r.output, c.message + "\n" + usageText);
  }
}

TEST(Flags, GoNumberAndBoolRules) {
  // range tells a number that is too large from text that is no number. The overflow wins over the
  // stray x in the long case. 08 fails because a leading 0 means octal, and an underscore may
  // stand only between digits or after a base prefix. 2^63 is accepted only with a minus.
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
    bool range;
  } cases[] = {
      {"0", true, 0, false},
      {"-0b101", true, -5, false},
      {"0o17", true, 15, false},
      {"0X_ff", true, 255, false},
      {"1_000_000", true, 1000000, false},
      {"9223372036854775807", true, INT64_MAX, false},
      {"-9223372036854775808", true, INT64_MIN, false},
      {"9223372036854775808", false, 0, true},
      {"99999999999999999999999x", false, 0, true},
      {"08", false, 0, false},
      {"1__0", false, 0, false},
      {"_1", false, 0, false},
      {"", false, 0, false},
      {"-", false, 0, false},
      {" 1", false, 0, false},
  };
  for (const auto& c : cases) {
    // Reset for each case, so a range error from one cannot carry over into the next.
    int64_t v = 0;
    bool range = false;
    EXPECT_EQ(parseGoInt(c.text, v, range), c.ok) << c.text;
    EXPECT_EQ(range, c.range) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  bool b = false;
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(parseGoBool(t, b) && b) << t;
  for (const char* t : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_TRUE(parseGoBool(t, b) && !b) << t;
  // Only the listed spellings count, so mixed case such as "tRUE" is an error and not a true
  // value.
  for (const char* t : {"", "yes", "tRUE", "2"}) EXPECT_FALSE(parseGoBool(t, b)) << t;
  // The printable é stays as it is, while control characters without a short escape, such as 0x7f,
  // are written in hex.
  EXPECT_EQ(goQuote("a\tb\\\"é\n\x7f"), "\"a\\tb\\\\\\\"é\\n\\x7f\"");
}

TEST(StartRules, ModelPathAndCloudBase) {
  EXPECT_EQ(modelPath("", "/opt/nb/nadrel-bridge"), "/opt/nb/models/yolox_tiny.onnx");
  EXPECT_EQ(modelPath("my.onnx", "/opt/nb/nadrel-bridge"), "my.onnx");
  // The running program here is the test itself; stem() leaves out the folder and any file
  // extension.
  EXPECT_EQ(sys::executablePath().stem(), "flags_test") << sys::executablePath();

  // All trailing slashes go, so paths can be appended with a single one; a path such as /api is
  // kept.
  EXPECT_EQ(cloudBase("https://x.example//"), "https://x.example");
  EXPECT_EQ(cloudBase("https://x.example/api"), "https://x.example/api");
  EXPECT_EQ(cloudBase(""), "");

  EXPECT_EQ(bannerText(),
            "Nadrel Bridge 0.1.1 - Nadrel Halvo for your existing cameras\n"
            "Keep this window open while the cameras should be watched. Close it to stop.\n");
}

// Without -model the program takes models/yolox_tiny.onnx beside itself, and
// the shipped models/yolox_nano.onnx where there is no Tiny file.
TEST(StartRules, DefaultModelFallsBackToTheShippedModel) {
  // The folder passes through three states in turn: no model, only Nano, then both. The order of
  // the steps matters, since each check relies on the files written so far.
  nbtest::TempDir dir;
  std::string exe = (dir / "nadrel-bridge").string();
  std::string tiny = (dir / "models/yolox_tiny.onnx").string(), nano = (dir / "models/yolox_nano.onnx").string();
  EXPECT_EQ(modelPath("", exe), tiny);  // neither: the error names the preferred file
  std::filesystem::create_directories(dir / "models");
  // One letter is enough, because the choice depends on the file being there and not on its
  // content.
  std::ofstream(nano) << "n";
  EXPECT_EQ(modelPath("", exe), nano);
  std::ofstream(tiny) << "t";
  EXPECT_EQ(modelPath("", exe), tiny);
  // A name given by the user is returned unchanged even with both default files present, and is
  // not looked up beside the program.
  EXPECT_EQ(modelPath("my.onnx", exe), "my.onnx");
}
