// The bridge's own files in a folder others might write: loose modes are
// repaired when the bridge owns the folder or file and refused when another
// user does; a link planted where the bridge writes is never written
// through.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "files.h"
#include "logfile.h"
#include "paths.h"
#include "testutil.h"

using namespace nb;
namespace fs = std::filesystem;
using nbtest::readFile;

namespace {

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Another user's uid, for the refusals; none when this process cannot
// give files away (not root).
constexpr uid_t kOtherUser = 65534;
bool canChown() { return ::geteuid() == 0; }

}  // namespace

// The data folder, bridge.log and a file read in place: each found loose is
// made private with a note, each found another user's is refused untouched.
TEST(Files, LooseModesAreRepairedOthersFilesRefused) {
  nbtest::TempDir d;
  struct {
    const char* what;
    bool folder;
    mode_t mode;
    bool foreign;
    mode_t want;       // the mode afterwards
    std::string note;  // "" nothing said; else the note's end, or the error's for a refusal
  } cases[] = {
      {"folder 0777", true, 0777, false, 0700, "mode 0777 changed to 0700"},
      {"folder 0755", true, 0755, false, 0700, "mode 0755 changed to 0700"},
      {"folder 0700", true, 0700, false, 0700, ""},
      {"folder of another user", true, 0777, true, 0777, "owned by user 65534, not by this user (0)"},
      {"file 0644", false, 0644, false, 0600, "mode 0644 changed to 0600"},
      {"file 0666", false, 0666, false, 0600, "mode 0666 changed to 0600"},
      {"file 0600", false, 0600, false, 0600, ""},
      {"file of another user", false, 0666, true, 0666, "owned by user 65534, not by this user (0)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.foreign && !canChown()) continue;  // needs root to give a file away
    const fs::path p = d / ("case" + std::to_string(n++));
    if (c.folder) {
      fs::create_directory(p);
    } else {
      std::ofstream(p) << "earlier lines\n";
    }
    ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
    if (c.foreign) {
      ASSERT_EQ(::chown(p.c_str(), kOtherUser, kOtherUser), 0);
    }

    Result<std::string> note = c.folder ? makePrivateFolder(p.string()) : [&]() -> Result<std::string> {
      auto f = openForAppend(p.string());
      if (!f) return fail(f.error());
      return f->repaired;
    }();
    if (c.foreign) {
      ASSERT_FALSE(note);
      EXPECT_TRUE(note.error().message().ends_with(c.note)) << note.error().message();
    } else {
      ASSERT_TRUE(note) << note.error().message();
      EXPECT_EQ(*note, c.note.empty() ? "" : p.string() + ": " + c.note);
    }
    EXPECT_EQ(modeOf(p), c.want);
  }

  // A folder every user shares by design (the sticky bit, like /tmp) is
  // never taken over, though ours.
  const fs::path sticky = d / "sticky";
  fs::create_directory(sticky);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  auto refused = makePrivateFolder(sticky.string());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().ends_with("a folder shared with every user (mode 1777)"))
      << refused.error().message();
  EXPECT_EQ(modeOf(sticky), 01777u);

  // A new folder's parents are made 0700; an existing parent keeps its mode.
  const fs::path shared = d / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
  auto made = makePrivateFolder((shared / "a" / "data").string());
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(*made, "");
  EXPECT_EQ(modeOf(shared), 0755u);
  EXPECT_EQ(modeOf(shared / "a"), 0700u);
  EXPECT_EQ(modeOf(shared / "a" / "data"), 0700u);
}

// Links planted at config.json.tmp and bridge.log (pointing at a file of
// ours, or at nothing yet) are never written through; a crash's leftover
// temporary file is replaced by a new private one.
TEST(Files, PlantedLinksAreNeverWrittenThrough) {
  nbtest::TempDir d;
  const fs::path victim = d / "victim", absent = d / "absent";
  std::ofstream(victim) << "precious";

  for (const fs::path& target : {victim, absent}) {
    SCOPED_TRACE(target.string());
    const fs::path data = d / ("data-" + target.filename().string());
    fs::create_directory(data);
    const fs::path config = data / "config.json", tmp = data / "config.json.tmp";
    fs::create_symlink(target, tmp);
    ASSERT_TRUE(writeFileDurably(config.string(), "{}"));
    EXPECT_EQ(readFile(config), "{}");
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
    EXPECT_EQ(modeOf(config), 0600u);

    const fs::path log = data / "bridge.log";
    fs::create_symlink(target, log);
    auto f = LogFile::open(log.string());
    ASSERT_FALSE(f);
    EXPECT_NE(f.error().message().find("open " + log.string()), std::string::npos) << f.error().message();
    EXPECT_TRUE(fs::is_symlink(log));
  }
  EXPECT_EQ(readFile(victim), "precious");
  EXPECT_FALSE(fs::exists(absent));

  // A fifo in the log's place is refused at once, not waited on.
  const fs::path fifo = d / "fifo.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(LogFile::open(fifo.string()));

  // A leftover temporary file that others could read: replaced, its old
  // text gone, the result 0600.
  const fs::path config = d / "config.json", tmp = d / "config.json.tmp";
  std::ofstream(tmp) << "half a file from a crash";
  ASSERT_EQ(::chmod(tmp.c_str(), 0666), 0);
  ASSERT_TRUE(writeFileDurably(config.string(), "{\"a\":1}"));
  EXPECT_EQ(readFile(config), "{\"a\":1}");
  EXPECT_EQ(modeOf(config), 0600u);
  EXPECT_FALSE(fs::exists(tmp));
}
