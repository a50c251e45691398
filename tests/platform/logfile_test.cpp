// The bridge's log file: moved aside at its size into two older files,
// whole lines only, nothing lost when a move fails or the process is killed
// in the middle of one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "logfile.h"
#include "os.h"
#include "paths.h"
#include "testutil.h"

using namespace nb;
namespace fs = std::filesystem;
using nbtest::readFile;

namespace {

// "line 000042\n": 12 bytes.
std::string numbered(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "line %06d\n", i);
  return buf;
}

// The numbers of the lines in `text`; -1 for anything that is not a whole line.
std::vector<int> numbersIn(const std::string& text) {
  std::vector<int> out;
  size_t pos = 0;
  for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    const std::string l = text.substr(pos, nl - pos);
    if (l.size() == 11 && l.starts_with("line ") && l.find_first_not_of("0123456789", 5) == std::string::npos)
      out.push_back(std::stoi(l.substr(5)));
    else
      out.push_back(-1);
  }
  if (pos != text.size()) out.push_back(-1);
  return out;
}

// What the three files hold, oldest first.
std::string allOf(const fs::path& log) {
  auto read = [](const fs::path& p) { return fs::exists(p) ? readFile(p) : std::string(); };
  return read(log.string() + ".2") + read(log.string() + ".1") + read(log);
}

}  // namespace

TEST(LogFile, MovedAsideAtItsSizeKeepingTwoOlderFiles) {
  nbtest::TempDir d;
  const fs::path log = d / "bridge.log";
  std::ofstream(log) << numbered(0) << numbered(1);  // a file from an earlier run counts
  auto f = LogFile::open(log.string(), 100);  // 8 lines of 12 bytes per file
  ASSERT_TRUE(f) << f.error().message();
  for (int i = 2; i < 40; i++) (*f)->write(numbered(i));

  // Three full files: the newest 24 lines, in order, none split; nothing
  // older kept.
  std::vector<int> want;
  for (int i = 16; i < 40; i++) want.push_back(i);
  EXPECT_EQ(numbersIn(allOf(log)), want);
  EXPECT_EQ(readFile(log.string() + ".1").size(), 96u);
  EXPECT_FALSE(fs::exists(log.string() + ".3"));
  for (const char* suffix : {"", ".1", ".2"}) {
    ASSERT_TRUE(fs::exists(log.string() + suffix)) << suffix;
    nbtest::expectUnixMode(log.string() + suffix, 0600);
  }
}

// A move that cannot be made (".2" is a folder with something in it): the
// lines go on into the open file, the reason is written into it once, and
// the move is tried again later.
TEST(LogFile, AMoveThatFailsLosesNoLine) {
  nbtest::TempDir d;
  const fs::path log = d / "bridge.log";
  fs::create_directories(log.string() + ".2/x");
  auto f = LogFile::open(log.string(), 100);
  ASSERT_TRUE(f) << f.error().message();
  for (int i = 0; i < 40; i++) (*f)->write(numbered(i));
  const std::string text = readFile(log.string() + ".1") + readFile(log);
  std::vector<int> got;
  size_t notes = 0;
  for (int n : numbersIn(text)) (n >= 0 ? got.push_back(n) : void(notes++));
  std::vector<int> want;
  for (int i = 0; i < 40; i++) want.push_back(i);
  EXPECT_EQ(got, want);
  EXPECT_EQ(notes, 1u) << text;
  EXPECT_NE(text.find(" log file: rename " + log.string() + ".1 " + log.string() + ".2: "), std::string::npos)
      << text;

  // Once the way is clear, the files move again.
  fs::remove_all(log.string() + ".2");
  for (int i = 40; i < 80; i++) (*f)->write(numbered(i));
  EXPECT_LE(fs::file_size(log), 100u);
  EXPECT_TRUE(fs::exists(log.string() + ".2"));
}

// Out of descriptors right after the move, in a process of its own: the
// lines go on into the file just moved to ".1" (with the reason, once), and
// the new file is opened as soon as a descriptor is free. Exit 0: every line
// there once, in order.
[[noreturn]] void moveWithoutADescriptorToSpare(const fs::path& log) {
  auto f = LogFile::open(log.string(), 100);
  if (!f) std::_Exit(2);
  for (int i = 0; i < 8; i++) (*f)->write(numbered(i));  // full: the next line moves the file
  const int last = nbtest::useUpDescriptors(64);
  if (last < 0) std::_Exit(2);
  for (int i = 8; i < 12; i++) (*f)->write(numbered(i));
  ::close(last);  // for reading here, and then for the next line's new file
  const auto moved = numbersIn(readFile(log.string() + ".1"));
  const bool heldOn = !fs::exists(log) && moved == std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, -1, 8, 9, 10, 11};
  for (int i = 12; i < 16; i++) (*f)->write(numbered(i));
  std::vector<int> got, want;
  for (int n : numbersIn(allOf(log)))
    if (n >= 0) got.push_back(n);
  for (int i = 0; i < 16; i++) want.push_back(i);
  const bool reopened = numbersIn(readFile(log)) == std::vector<int>{12, 13, 14, 15};
  std::fprintf(stderr, "[held on %d, reopened %d, all lines %d]\n", int(heldOn), int(reopened), int(got == want));
  std::_Exit(0);
}

TEST(LogFile, NoDescriptorForTheNewFileLosesNoLine) {
  if constexpr (nbtest::kWindows) GTEST_SKIP() << "Windows sets no limit on a process's open files to run out of";
  if (NB_SANITIZED_BUILD) GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  nbtest::TempDir d;
  EXPECT_EXIT(moveWithoutADescriptorToSpare(d / "bridge.log"), testing::ExitedWithCode(0),
              "\\[held on 1, reopened 1, all lines 1\\]");
}

// Writes numbered lines from NB_TEST_NEXT on into NB_TEST_LOG (moved aside
// at 60 bytes) as fast as it can until killed; says "writing" after the first.
TEST(LogFileRoles, Writer) {
  if (!nbtest::inRole("writer")) GTEST_SKIP() << "a role of KillAtAnyMomentLeavesWholeLinesInOrder";
  auto f = LogFile::open(std::getenv("NB_TEST_LOG"), 60);
  ASSERT_TRUE(f) << f.error().message();
  for (int i = std::atoi(std::getenv("NB_TEST_NEXT"));; i++) {
    (*f)->write(numbered(i));
    if (i == std::atoi(std::getenv("NB_TEST_NEXT"))) std::cout << "writing" << std::endl;
  }
}

// A child writes as fast as it can, moving the files every few lines, and is
// killed at any moment: the files always hold whole lines, in order, none
// lost (beyond the oldest file) or twice, and the next run goes on from
// them.
TEST(LogFile, KillAtAnyMomentLeavesWholeLinesInOrder) {
  nbtest::TempDir d;
  const fs::path log = d / "bridge.log";
  std::mt19937 rng(4242);
  int next = 0;
  for (int round = 0; round < 15; round++) {
    auto out = sys::makePipe();
    ASSERT_TRUE(out);
    auto writer = nbtest::startRole("writer", "LogFileRoles.Writer",
                                    {"NB_TEST_LOG=" + log.string(), "NB_TEST_NEXT=" + std::to_string(next)},
                                    out->write.get());
    ASSERT_TRUE(writer) << writer.error().message();
    out->write.reset();
    std::string said;
    ASSERT_TRUE(nbtest::readUntil(out->read.get(), "writing", std::chrono::seconds(60), said)) << said;
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 5000));
    writer->kill();
    ASSERT_EQ(writer->wait().text(), "signal: killed") << "the writing child failed on its own: " << said;
    const auto got = numbersIn(allOf(log));
    for (size_t i = 0; i < got.size(); i++) {
      ASSERT_GE(got[i], 0) << "round " << round << ": not a whole line";
      if (i > 0) {
        ASSERT_EQ(got[i], got[i - 1] + 1) << "round " << round << ": a line lost or twice";
      }
    }
    if (!got.empty()) next = got.back() + 1;
  }
  EXPECT_GT(next, 100) << "the files were moved many times";
}
