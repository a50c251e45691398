// Live view against real peers: a LiveKit server on loopback, a subscriber
// that is the LiveKit Python SDK, and ffmpeg encoding a live test pattern.
#include <csignal>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "testutil.h"
#include "live.h"
#include "livekit_server.h"
#include "log.h"
#include "paths.h"
#include "rtsp_server.h"
#include "cloudsim.h"
#include "api.h"
#include "sys.h"
#include "ffmpeg.h"

#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace std::chrono_literals;
using nb::Clock;

namespace {

// Collects log lines and status changes of one camera.
struct FakeCamera {
  std::mutex mu;
  std::vector<std::pair<Clock::time_point, std::string>> logs;
  int viewers = 0;
  bool live = false;
  std::vector<std::pair<Clock::time_point, bool>> liveChanges;
  std::vector<std::pair<Clock::time_point, int>> viewerChanges;
  std::atomic<int> tokenCalls{0};

  nb::LiveHost host(std::function<nb::Result<nb::LiveJoin>(const nb::Ctx&)> token, std::string url,
                    nb::StreamInfo info = {"h264", 1920, 1080, 15}) {
    nb::LiveHost h;
    h.token = [this, token](const nb::Ctx& ctx) {
      ++tokenCalls;
      return token(ctx);
    };
    h.liveURL = [url] { return url; };
    h.info = [info] { return info; };
    h.viewers = [this] {
      std::lock_guard lk(mu);
      return viewers;
    };
    h.setViewers = [this](int n) {
      std::lock_guard lk(mu);
      if (n != viewers) viewerChanges.push_back({Clock::now(), n});
      viewers = n;
    };
    h.setLive = [this](bool on) {
      std::lock_guard lk(mu);
      if (on != live) liveChanges.push_back({Clock::now(), on});
      live = on;
    };
    h.log = [this](const std::string& line) {
      nb::logLine("[cam] " + line);
      std::lock_guard lk(mu);
      logs.push_back({Clock::now(), line});
    };
    return h;
  }
  int count(std::string_view prefix) {
    std::lock_guard lk(mu);
    return countLocked(prefix);
  }
  // count() for waitFor's predicate, which runs under mu.
  int countLocked(std::string_view prefix) {
    int n = 0;
    for (auto& [t, l] : logs)
      if (l.starts_with(prefix)) ++n;
    return n;
  }
  bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
      std::lock_guard lk(mu);
      if (pred()) return true;
    }
    std::lock_guard lk(mu);
    return pred();
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu);
    std::vector<std::string> v;
    for (auto& [t, l] : logs) v.push_back(l);
    return v;
  }
};

// Runs liveLoop on its own thread until the test ends it.
struct LoopRunner {
  nb::CancelCtx cc = nb::withCancel(nb::background());
  std::thread th;
  std::atomic<bool> ended{false};
  explicit LoopRunner(nb::LiveHost& h) {
    th = std::thread([this, &h] {
      nb::liveLoop(cc.ctx, h);
      ended = true;
    });
  }
  void stop() {
    cc.cancel();
    if (th.joinable()) th.join();
  }
  ~LoopRunner() { stop(); }
};

#define NEED_SERVER(srv) \
  NB_REQUIRE_PIECE((srv).available(), (srv).why())

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (auto& l : v) s += l + "\n";
  return s;
}

nbtest::RTSPCamera::Options cameraOptions(int width, int height) {
  nbtest::RTSPCamera::Options o;
  o.width = width;
  o.height = height;
  o.fps = 15;
  return o;
}

std::string viewerText(const nbtest::LiveViewer& v) {
  std::string s;
  for (auto& j : v.lines()) s += j.dump() + "\n";
  return s;
}

}  // namespace

// The whole way of one live view: the viewer joins, frames of the expected
// size arrive at about 15 per second, the status shows one viewer and live;
// the viewer leaves and the publisher stops 20 to 22 s later; the bridge
// then leaves the room and joins it again.
TEST(Live, ViewerGetsFramesAndPublisherStopsAfterGrace) {
  nbtest::LiveKitServer srv;
  NEED_SERVER(srv);
  nbtest::RTSPCamera src(cameraOptions(1920, 1080));
  NB_REQUIRE_PIECE(src.ok(), src.error());
  FakeCamera cam;
  auto h = cam.host([&](const nb::Ctx&) -> nb::Result<nb::LiveJoin> {
    return nb::LiveJoin{srv.url(), nbtest::liveKitToken("bridge-cam-1", "cam-1")};
  }, src.url());
  LoopRunner loop(h);
  ASSERT_TRUE(cam.waitFor([&] { return cam.logs.size() >= 1; }, 15s)) << srv.logText();
  ASSERT_EQ(cam.lines().at(0), "live room joined") << joined(cam.lines());

  auto joinedAt = Clock::now();
  nbtest::LiveViewer viewer(srv.url(), nbtest::liveKitToken("halvo-view-1", "cam-1"), 18);
  ASSERT_TRUE(viewer.started());
  ASSERT_TRUE(viewer.waitFor([](auto& j) { return j["ev"] == "frame"; }, 17s))
      << joined(cam.lines()) << viewerText(viewer);
  auto firstFrame = Clock::now();
  EXPECT_LT(firstFrame - joinedAt, 15s) << viewerText(viewer).substr(0, 3000);
  EXPECT_TRUE(cam.waitFor([&] { return cam.live && cam.viewers == 1; }, 3s));

  viewer.wait();
  auto lines = viewer.lines();
  int frames = 0;
  double first = 0, last = 0, left = 0;
  for (auto& j : lines) {
    if (j["ev"] == "subscribed") {
      EXPECT_EQ(j["name"], "camera");
      EXPECT_EQ(j["source"], 1);  // SOURCE_CAMERA
      EXPECT_EQ(j["mime"], "video/H264");
    }
    if (j["ev"] == "frame") {
      EXPECT_EQ(j["w"], 1280);
      EXPECT_EQ(j["h"], 720);
      if (frames++ == 0) first = j["t"];
      last = j["t"];
    }
    if (j["ev"] == "left") left = j["t"];
  }
  ASSERT_GT(left, 0);
  double fps = (frames - 1) / (last - first);
  EXPECT_GT(fps, 11.0) << frames << " frames";
  EXPECT_LT(fps, 18.0) << frames << " frames";
  // The publisher stops at the first evaluation more than 20 s after the
  // one that found the viewer gone (the room reports a leave within a
  // second or two; the bridge evaluates it at once).
  ASSERT_TRUE(cam.waitFor([&] { return !cam.live; }, 30s));
  Clock::time_point stoppedAt, leftAt;
  {
    std::lock_guard lk(cam.mu);
    stoppedAt = cam.liveChanges.back().first;
    EXPECT_EQ(cam.viewers, 0);
    ASSERT_FALSE(cam.viewerChanges.empty());
    leftAt = cam.viewerChanges.back().first;
    EXPECT_EQ(cam.viewerChanges.back().second, 0);
  }
  auto after = stoppedAt - leftAt;
  EXPECT_GE(after, 19500ms) << std::chrono::duration<double>(after).count();
  EXPECT_LE(after, 22500ms) << std::chrono::duration<double>(after).count();

  // With the publisher stopped the bridge leaves and joins again at once,
  // which releases what the room client kept for the finished track.
  EXPECT_TRUE(cam.waitFor([&] {
    int joins = 0;
    for (auto& [t, l] : cam.logs) joins += l == "live room joined";
    return joins == 2;
  }, 15s)) << joined(cam.lines());
  EXPECT_EQ(nbtest::threadsNamed("VideoEncoderQue"), 0);

  // Stopping the camera leaves the room without a log line and ends the encoder.
  size_t before = cam.lines().size();
  loop.stop();
  auto all = cam.lines();
  EXPECT_EQ(all.size(), before) << joined(all);
  EXPECT_EQ(cam.count("live: sending 1280x720 to 1 viewer(s)"), 1) << joined(all);
  EXPECT_EQ(cam.count("live encoder stopped"), 0) << joined(all);
  EXPECT_EQ(cam.count("live: "), 1) << joined(all);
  auto serverLog = nbtest::readFile(srv.logPath());
  EXPECT_NE(serverLog.find("\"participant\": \"bridge-cam-1\""), std::string::npos);
  EXPECT_TRUE(cam.waitFor([&] {
    auto t = nbtest::readFile(srv.logPath());
    auto at = t.rfind("participant closing");
    return at != std::string::npos && t.find("bridge-cam-1", at) < t.find('\n', at) &&
           t.find("CLIENT_REQUEST_LEAVE", at) < t.find('\n', at);
  }, 5s)) << "the bridge did not leave the room";
}

// ---- pieces without peers -------------------------------------------------------

TEST(LiveFormat, SizeAndBitRate) {
  struct Case {
    int w, h;
    int ow, oh, kbps;
  } cases[] = {
      {1920, 1080, 1280, 720, 1400}, {640, 360, 640, 360, 600},   {704, 576, 704, 576, 1400},
      {2592, 1944, 960, 720, 1400},  {1280, 960, 960, 720, 1400}, {0, 0, 1280, 720, 1400},
      {1921, 1081, 1278, 720, 1400}, {640, 480, 640, 480, 600},   {642, 482, 642, 482, 1400},
  };
  for (auto c : cases) {
    auto f = nb::liveFormat({"h264", c.w, c.h, 15});
    EXPECT_EQ(f.width, c.ow) << c.w << "x" << c.h;
    EXPECT_EQ(f.height, c.oh) << c.w << "x" << c.h;
    EXPECT_EQ(f.kbps, c.kbps) << c.w << "x" << c.h;
  }
}

TEST(LiveFormat, EncoderArguments) {
  auto a = nb::liveEncoderArgs("rtsp://u:p@cam/s", {1280, 720, 1400});
  std::vector<std::string> want = {
      "-probesize", "32", "-analyzeduration", "0", "-flags", "low_delay", "-rtsp_transport", "tcp", "-timeout", "10000000", "-i",
      "rtsp://u:p@cam/s", "-an", "-vf", "scale=1280:720,fps=15", "-c:v", "libx264", "-preset", "ultrafast", "-tune",
      "zerolatency", "-profile:v", "baseline", "-level", "3.1", "-pix_fmt", "yuv420p", "-g", "30", "-keyint_min",
      "15", "-bf", "0", "-x264-params", "sliced-threads=0:slices=1:repeat-headers=1:threads=1",
      "-force_key_frames", "expr:lt(n,3)+eq(n,15)", "-b:v", "1400k", "-maxrate",
      "1400k", "-bufsize", "2800k", "-flush_packets", "1", "-flvflags", "no_metadata+no_duration_filesize", "-f", "flv",
      "pipe:1"};
  EXPECT_EQ(a, want);
  auto h = nb::liveEncoderArgs("http://cam/live", {640, 360, 600});
  EXPECT_EQ(std::count(h.begin(), h.end(), "-rtsp_transport"), 0);
  EXPECT_EQ(h[6], "-i");
  EXPECT_NE(std::find(h.begin(), h.end(), "1200k"), h.end());
}

TEST(LiveViewerRule, Identities) {
  EXPECT_TRUE(nb::isViewer("halvo-view-"));
  EXPECT_TRUE(nb::isViewer("halvo-view-1"));
  EXPECT_FALSE(nb::isViewer("halvo-view"));
  EXPECT_FALSE(nb::isViewer("HALVO-VIEW-1"));
  EXPECT_FALSE(nb::isViewer("bridge-halvo-view-1"));
  EXPECT_FALSE(nb::isViewer(""));
}

namespace {

// One NAL unit without start code: its header byte, then `len - 1` bytes of `fill`.
std::vector<uint8_t> nalu(int type, size_t len, uint8_t fill) {
  std::vector<uint8_t> v{static_cast<uint8_t>(0x60 | type)};
  v.resize(len, fill);
  return v;
}

// The units behind 4-byte start codes, as the track takes them.
std::vector<uint8_t> annexB(std::initializer_list<std::vector<uint8_t>> units) {
  std::vector<uint8_t> out;
  for (const auto& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// An FLV stream as ffmpeg's flv muxer writes the live encoder's output.
struct Flv {
  std::vector<uint8_t> bytes{'F', 'L', 'V', 1, 1, 0, 0, 0, 9, 0, 0, 0, 0};
  void tag(uint8_t type, const std::vector<uint8_t>& body) {
    uint32_t n = static_cast<uint32_t>(body.size());
    bytes.insert(bytes.end(), {type, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), 0, 0, 0, 0, 0, 0, 0});
    bytes.insert(bytes.end(), body.begin(), body.end());
    n += 11;
    bytes.insert(bytes.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
  }
  // The AVC configuration record with one SPS and one PPS.
  void config(const std::vector<uint8_t>& sps, const std::vector<uint8_t>& pps) {
    std::vector<uint8_t> b{0x17, 0, 0, 0, 0, 1, 0x42, 0xc0, 0x1f, 0xff, 0xe1, 0, uint8_t(sps.size())};
    b.insert(b.end(), sps.begin(), sps.end());
    b.insert(b.end(), {1, 0, uint8_t(pps.size())});
    b.insert(b.end(), pps.begin(), pps.end());
    tag(9, b);
  }
  // One tag of units, each behind its 4-byte length.
  void units(bool key, std::initializer_list<std::vector<uint8_t>> nals) {
    std::vector<uint8_t> b{uint8_t(key ? 0x17 : 0x27), 1, 0, 0, 0};
    for (const auto& u : nals) {
      uint32_t n = static_cast<uint32_t>(u.size());
      b.insert(b.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
      b.insert(b.end(), u.begin(), u.end());
    }
    tag(9, b);
  }
};

struct AU {
  std::vector<uint8_t> bytes;
  bool key;
  int64_t ts;
};

// Writes `stream` into a pipe in pieces of `chunk` bytes and pumps it.
std::pair<std::vector<AU>, nb::Error> pumpBytes(const std::vector<uint8_t>& stream, size_t chunk,
                                                int failAt = -1) {
  // The pump may stop reading early; the writer then gets EPIPE, as the
  // program (which ignores SIGPIPE) would, rather than the signal.
  ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    for (size_t i = 0; i < stream.size(); i += chunk) {
      size_t n = std::min(chunk, stream.size() - i);
      if (write(fds[1], stream.data() + i, n) < 0) break;
    }
    close(fds[1]);
  });
  std::vector<AU> got;
  auto err = nb::pumpH264(fds[0], [&](std::span<const uint8_t> au, bool key, int64_t ts) -> nb::Status {
    if (static_cast<int>(got.size()) == failAt) return nb::fail(nb::Error::msg("track closed"));
    got.push_back({{au.begin(), au.end()}, key, ts});
    return {};
  });
  close(fds[0]);
  writer.join();
  return {got, err};
}

}  // namespace

// One access unit per picture: parameter sets ride with the key picture
// (those of its own tag, those of a tag before it, else those of the
// configuration record), SEI and AUD never reach the track, tags other than
// video are skipped, the timestamp advances one frame per picture, and the
// end of the stream is the pump's error.
TEST(LivePump, GroupsUnitsIntoAccessUnits) {
  const auto sps = nalu(7, 12, 0x11), pps = nalu(8, 5, 0x22), sps2 = nalu(7, 12, 0x12);
  Flv s;
  s.tag(18, {2, 0, 10, 'o', 'n', 'M', 'e', 't', 'a', 'D', 'a', 't', 'a'});  // script data
  s.config(sps, pps);
  s.units(true, {nalu(9, 2, 0xF0), sps, pps, nalu(6, 9, 0x33), nalu(5, 5000, 0x44)});
  for (int i = 0; i < 3; ++i) s.units(false, {nalu(1, 700, static_cast<uint8_t>(0x55 + i))});
  s.units(true, {sps2, pps});  // parameter sets alone, then their picture
  s.units(true, {nalu(5, 4000, 0x45)});
  s.units(true, {nalu(5, 3000, 0x46)});  // none in band
  s.units(false, {nalu(1, 600, 0x58)});
  s.tag(9, {0x17, 2, 0, 0, 0});  // end of sequence
  for (size_t chunk : {size_t(1), size_t(7), size_t(4096), s.bytes.size()}) {
    auto [aus, err] = pumpBytes(s.bytes, chunk);
    EXPECT_EQ(err.message(), "EOF") << chunk;
    ASSERT_EQ(aus.size(), 7u) << chunk;
    for (size_t i = 0; i < aus.size(); ++i) {
      EXPECT_EQ(aus[i].ts, static_cast<int64_t>(i) * nb::kLiveFrameNs / 1000) << i;
      EXPECT_EQ(aus[i].key, i == 0 || i == 4 || i == 5) << i;
    }
    EXPECT_EQ(aus[0].bytes, annexB({sps, pps, nalu(5, 5000, 0x44)})) << chunk;
    EXPECT_EQ(aus[1].bytes, annexB({nalu(1, 700, 0x55)})) << chunk;
    EXPECT_EQ(aus[4].bytes, annexB({sps2, pps, nalu(5, 4000, 0x45)})) << chunk;
    EXPECT_EQ(aus[5].bytes, annexB({sps, pps, nalu(5, 3000, 0x46)})) << chunk;
    EXPECT_EQ(aus[6].bytes, annexB({nalu(1, 600, 0x58)})) << chunk;
  }
}

// A picture is passed on as soon as its last byte has arrived, without
// waiting for the next picture or for the writer to go quiet.
TEST(LivePump, PictureLeavesAsSoonAsItIsWhole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Flv s;
  s.units(true, {nalu(7, 12, 0x11), nalu(8, 5, 0x22), nalu(5, 3000, 0x44)});
  auto pic = annexB({nalu(7, 12, 0x11), nalu(8, 5, 0x22), nalu(5, 3000, 0x44)});
  std::atomic<int> delivered{0};
  std::thread pump([&] {
    nb::Error end = nb::pumpH264(fds[0], [&](std::span<const uint8_t> au, bool, int64_t) -> nb::Status {
      EXPECT_EQ(std::vector<uint8_t>(au.begin(), au.end()), pic);
      ++delivered;
      return {};
    });
    EXPECT_EQ(end.message(), "EOF");
  });
  ASSERT_EQ(write(fds[1], s.bytes.data(), s.bytes.size()), static_cast<ssize_t>(s.bytes.size()));
  for (int i = 0; i < 100 && delivered == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(delivered, 1);  // while the writer is still open and silent
  close(fds[1]);
  pump.join();
  close(fds[0]);
  EXPECT_EQ(delivered, 1);
}

// A stream the encoder cannot have written ends the pump with an error
// that says so, after the whole pictures before the fault.
TEST(LivePump, MalformedStreamsEndWithAnError) {
  Flv good;
  good.units(true, {nalu(5, 300, 0x44)});
  auto cut = good.bytes;
  cut.resize(cut.size() - 10);
  auto badSize = good.bytes;
  badSize.back() ^= 1;
  Flv overrun = good;
  overrun.tag(9, {0x27, 1, 0, 0, 0, 0, 0, 0, 9, 0x61, 0});
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    size_t pictures;
    std::string error;
  } cases[] = {
      {"not flv", {'R', 'I', 'F', 'F', 1, 1, 0, 0, 0, 9, 0, 0, 0, 0}, 0, "flv: not an FLV stream"},
      {"cut in a tag", cut, 0, "flv: stream cut short"},
      {"tag size mismatch", badSize, 0, "flv: tag size does not match"},
      {"unit overruns its tag", overrun.bytes, 1, "flv: unit overruns its tag"},
      {"empty", {}, 0, "EOF"},
  };
  for (const auto& c : cases) {
    auto [aus, err] = pumpBytes(c.bytes, 5);
    EXPECT_EQ(aus.size(), c.pictures) << c.name;
    EXPECT_EQ(err.message(), c.error) << c.name;
  }
}

// The live encoder's own output (its arguments, a test pattern in place of
// the camera) delivered to the pump in pieces with a pause after each, as
// ffmpeg's 32 KiB writes reach a reader on a busy machine: every picture
// arrives whole and in order, byte for byte as when the output comes at once.
TEST(LivePump, PicturesWrittenInPiecesWithPausesArriveWhole) {
  auto args = nb::liveEncoderArgs("rtsp://cam/s", {1280, 720, 1400});
  auto in = std::find(args.begin(), args.end(), "-i");
  ASSERT_NE(in, args.end());
  args.erase(args.begin(), in + 2);
  args.insert(args.begin(), {"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=15"});
  args.insert(args.end() - 1, {"-frames:v", "18"});
  nb::ffmpegCmd enc(nb::background(), args);
  auto out = enc.stdoutPipe();
  ASSERT_TRUE(out);
  nb::tail errs;
  enc.setStderr(errs);
  NB_REQUIRE_PIECE(enc.start(), "ffmpeg");
  std::vector<uint8_t> stream;
  uint8_t buf[65536];
  for (ssize_t n; (n = read(out->get(), buf, sizeof buf)) > 0;) stream.insert(stream.end(), buf, buf + n);
  ASSERT_TRUE(enc.wait()) << errs.String();

  struct Case {
    size_t piece;
    std::chrono::milliseconds pause;
  } cases[] = {{stream.size(), 0ms}, {32768, 10ms}, {5000, 6ms}, {32768, 40ms}};
  std::vector<AU> whole;
  for (auto c : cases) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::thread writer([&] {
      for (size_t i = 0; i < stream.size(); i += c.piece) {
        size_t n = std::min(c.piece, stream.size() - i);
        if (write(fds[1], stream.data() + i, n) != static_cast<ssize_t>(n)) break;
        std::this_thread::sleep_for(c.pause);
      }
      close(fds[1]);
    });
    std::vector<AU> got;
    auto err = nb::pumpH264(fds[0], [&](std::span<const uint8_t> au, bool key, int64_t ts) -> nb::Status {
      got.push_back({{au.begin(), au.end()}, key, ts});
      return {};
    });
    writer.join();
    close(fds[0]);
    EXPECT_EQ(err.message(), "EOF") << c.piece;
    ASSERT_EQ(got.size(), 18u) << c.piece;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].key, i < 3 || i == 15) << i;
      EXPECT_EQ(got[i].ts, static_cast<int64_t>(i) * nb::kLiveFrameNs / 1000) << i;
    }
    EXPECT_GT(got[0].bytes.size(), 32768u) << "the fixture's first key picture should span two writes";
    if (whole.empty()) {
      whole = got;
      continue;
    }
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].bytes.size(), whole[i].bytes.size()) << "picture " << i << ", pieces of " << c.piece;
      EXPECT_TRUE(got[i].bytes == whole[i].bytes) << "picture " << i << ", pieces of " << c.piece;
    }
  }
}

TEST(LivePump, WriteFailureEndsThePump) {
  Flv s;
  for (int i = 0; i < 5; ++i) s.units(i == 0, {nalu(i == 0 ? 5 : 1, 100, 0x10)});
  auto [aus, err] = pumpBytes(s.bytes, 64, 2);
  EXPECT_EQ(aus.size(), 2u);
  EXPECT_EQ(err.message(), "track closed");
}

// ---- more real peers -------------------------------------------------------------

namespace {


}  // namespace

// Only identities beginning with "halvo-view-" count: "halvo-view" (10
// bytes) and the prefix in capitals start nothing; "halvo-view-" itself does.
TEST(Live, OnlyViewerIdentitiesCount) {
  nbtest::LiveKitServer srv;
  NEED_SERVER(srv);
  nbtest::RTSPCamera src(cameraOptions(640, 360));
  NB_REQUIRE_PIECE(src.ok(), src.error());
  FakeCamera cam;
  auto h = cam.host([&](const nb::Ctx&) -> nb::Result<nb::LiveJoin> {
    return nb::LiveJoin{srv.url(), nbtest::liveKitToken("bridge-cam-2", "cam-2")};
  }, src.url(), {"h264", 640, 360, 15});
  LoopRunner loop(h);
  ASSERT_TRUE(cam.waitFor([&] { return cam.logs.size() >= 1; }, 15s)) << srv.logText();

  nbtest::LiveViewer a(srv.url(), nbtest::liveKitToken("halvo-view", "cam-2"), 30);
  nbtest::LiveViewer b(srv.url(), nbtest::liveKitToken("HALVO-VIEW-2", "cam-2"), 30);
  ASSERT_TRUE(a.waitFor([](auto& j) { return j["ev"] == "connected"; }, 15s));
  ASSERT_TRUE(b.waitFor([](auto& j) { return j["ev"] == "connected"; }, 15s));
  // The bridge sees them (the room announces joins within a few seconds) and counts none.
  std::this_thread::sleep_for(5s);
  {
    std::lock_guard lk(cam.mu);
    EXPECT_EQ(cam.viewers, 0);
    EXPECT_FALSE(cam.live);
  }
  EXPECT_EQ(cam.count("live: sending"), 0) << joined(cam.lines());

  nbtest::LiveViewer c(srv.url(), nbtest::liveKitToken("halvo-view-", "cam-2"), 30);
  EXPECT_TRUE(cam.waitFor([&] { return cam.viewers == 1 && cam.live; }, 15s)) << joined(cam.lines());
  EXPECT_TRUE(cam.waitFor([&] {
    for (auto& [t, l] : cam.logs)
      if (l == "live: sending 640x360 to 1 viewer(s)") return true;
    return false;
  }, 15s)) << joined(cam.lines());
}

// The cloud refusing the device credential ends the live loop after one
// retry line; the token comes from the cloud simulator through the real
// cloud client.
TEST(Live, RevokedDeviceEndsTheLoop) {
  nbtest::LiveKitServer srv;
  NEED_SERVER(srv);
  nbtest::CloudSim sim;
  ASSERT_TRUE(sim.running());
  auto bridge = sim.addBridge();
  auto dev = sim.addDevice(bridge.id, "cam-3", "Door");
  sim.updateDevice(dev.id, [&](nbtest::SimDevice& d) {
    d.live = {.Token = nbtest::liveKitToken("bridge-cam-3", "cam-3"), .URL = srv.url(), .Room = "cam-3", .TTL = 3600};
  });
  auto api = nb::NewAPI(sim.baseURL());
  FakeCamera cam;
  auto h = cam.host([&](const nb::Ctx& ctx) -> nb::Result<nb::LiveJoin> {
    auto t = api->CameraToken(ctx, dev.credential);
    if (!t) return nb::fail(t.error());
    return nb::LiveJoin{t->URL, t->Token};
  }, "rtsp://127.0.0.1:1/none");
  h.timing.lifetime = 1500ms;  // sessions end quickly, so the loop asks for tokens again
  LoopRunner loop(h);
  ASSERT_TRUE(cam.waitFor([&] { return cam.logs.size() >= 1; }, 15s)) << srv.logText();
  EXPECT_EQ(cam.lines().at(0), "live room joined");
  sim.revokeDevice(dev.id);
  ASSERT_TRUE(cam.waitFor([&] { return loop.ended.load(); }, 20s)) << joined(cam.lines());
  auto lines = cam.lines();
  ASSERT_EQ(lines.size(), 2u) << joined(lines);
  EXPECT_TRUE(lines[1].starts_with("live: 403 device_revoked")) << lines[1];
  // The first session ended at its lifetime (no line) and the wait doubled the delay.
  EXPECT_TRUE(lines[1].ends_with("(retry in 6s)")) << lines[1];
  int calls = cam.tokenCalls;
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(cam.tokenCalls, calls);
}

// A room server that refuses every connection: the loop keeps trying at its
// pace, but the log gets the failure once, not a line per attempt; when a
// stay works again that is said once too.
TEST(Live, RefusedRoomIsLoggedOnceNotAtEveryRetry) {
  FakeCamera cam;
  std::atomic<bool> refuse{true};
  auto h = cam.host([&](const nb::Ctx&) -> nb::Result<nb::LiveJoin> {
    if (refuse) return nb::fail(nb::Error::msg("connect to 127.0.0.1:7880: Connection refused"));
    return nb::fail(nb::Error::msg("unexpected"));  // a different failure: logged at once
  }, "rtsp://127.0.0.1:1/none");
  h.timing.firstRetry = 10ms;
  LoopRunner loop(h);
  ASSERT_TRUE(cam.waitFor([&] { return cam.tokenCalls >= 6; }, 20s));
  EXPECT_EQ(cam.count("live: connect to 127.0.0.1:7880: Connection refused (retry in 10ms)"), 1) << joined(cam.lines());
  EXPECT_EQ(cam.count("live: "), 1) << joined(cam.lines());
  refuse = false;
  ASSERT_TRUE(cam.waitFor([&] { return cam.countLocked("live: unexpected") == 1; }, 20s)) << joined(cam.lines());
}

// Losing the room (server killed) ends the session with "disconnected";
// the loop retries and joins again once the server is back.
TEST(Live, ServerLossIsRetriedAndRejoined) {
  nbtest::LiveKitServer srv;
  NEED_SERVER(srv);
  FakeCamera cam;
  auto h = cam.host([&](const nb::Ctx&) -> nb::Result<nb::LiveJoin> {
    return nb::LiveJoin{srv.url(), nbtest::liveKitToken("bridge-cam-4", "cam-4")};
  }, "rtsp://127.0.0.1:1/none");
  LoopRunner loop(h);
  ASSERT_TRUE(cam.waitFor([&] { return cam.logs.size() >= 1; }, 15s)) << srv.logText();
  srv.kill();
  ASSERT_TRUE(cam.waitFor([&] { return cam.logs.size() >= 2; }, 60s)) << joined(cam.lines());
  EXPECT_EQ(cam.lines()[1], "live: disconnected (retry in 3s)");
  ASSERT_TRUE(srv.restart()) << srv.why();
  EXPECT_TRUE(cam.waitFor([&] {
    int joins = 0;
    for (auto& [t, l] : cam.logs) joins += l == "live room joined";
    return joins == 2;
  }, 60s)) << joined(cam.lines());
}


namespace {

// A stand-in for ffmpeg: a shell script that notes the wall-clock time of
// each start and then runs `body`.
struct FakeEncoder {
  nbtest::TempDir dir;
  std::string old = nb::ffmpegLocation();
  explicit FakeEncoder(const std::string& body) {
    auto path = dir / "ffmpeg";
    std::ofstream(path) << "#!/bin/sh\necho $(date +%s%N) >> '" << (dir / "starts").string() << "'\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    nb::setFFmpegLocationForTests(path.string());
  }
  ~FakeEncoder() { nb::setFFmpegLocationForTests(old); }
  std::vector<std::chrono::system_clock::time_point> starts() {
    std::ifstream f(dir / "starts");
    std::vector<std::chrono::system_clock::time_point> out;
    for (std::string l; std::getline(f, l);)
      if (l.size() > 9) out.emplace_back(std::chrono::nanoseconds(std::stoll(l)));
    return out;
  }
};

}  // namespace

// A camera that is down while somebody watches: its encoder fails at once,
// every time. It is started again after growing delays (the camera's
// reconnect pace, shortened here), the failure is logged once and then only
// summed up, "live: sending" is not repeated, and after `tracksPerStay`
// tracks the bridge leaves and joins the room right before the next start,
// not at once; the room client's per-track threads do not pile up.
TEST(Live, DeadEncoderIsRestartedWithGrowingDelaysAndLoggedOnce) {
  nbtest::LiveKitServer srv;
  NEED_SERVER(srv);
  FakeEncoder enc("echo 'rtsp://127.0.0.1:1/none: Connection refused' >&2; exit 1");
  FakeCamera cam;
  auto h = cam.host([&](const nb::Ctx&) -> nb::Result<nb::LiveJoin> {
    return nb::LiveJoin{srv.url(), nbtest::liveKitToken("bridge-cam-5", "cam-5")};
  }, "rtsp://127.0.0.1:1/none");
  h.timing.tick = 100ms;
  h.timing.tracksPerStay = 3;
  h.timing.encoderRetry = 200ms;
  h.timing.failureSummary = 2s;
  std::mutex joinsMu;
  std::vector<std::chrono::system_clock::time_point> joins;
  h.log = [&, log = h.log](const std::string& l) {
    if (l == "live room joined") {
      std::lock_guard lk(joinsMu);
      joins.push_back(std::chrono::system_clock::now());
    }
    log(l);
  };
  LoopRunner loop(h);
  ASSERT_TRUE(cam.waitFor([&] { return cam.logs.size() >= 1; }, 15s)) << srv.logText();
  nbtest::LiveViewer viewer(srv.url(), nbtest::liveKitToken("halvo-view-5", "cam-5"), 40);
  std::atomic<int> most{0};
  std::atomic<bool> watching{true};
  std::thread counter([&] {
    while (watching) {
      most = std::max(most.load(), nbtest::threadsNamed("VideoEncoderQue"));
      std::this_thread::sleep_for(50ms);
    }
  });
  // Starts at about 0, 0.2, 0.6, 1.4, 3.0 and 6.2 s.
  for (auto until = Clock::now() + 40s; enc.starts().size() < 6 && Clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  EXPECT_GE(enc.starts().size(), 6u) << joined(cam.lines());
  EXPECT_TRUE(cam.waitFor(
      [&] {
        return std::any_of(cam.logs.begin(), cam.logs.end(),
                           [](auto& tl) { return tl.second.find("(same error ") != std::string::npos; });
      },
      10s))
      << joined(cam.lines());
  watching = false;
  counter.join();
  loop.stop();

  auto starts = enc.starts();
  ASSERT_GE(starts.size(), 6u);
  for (size_t i = 1; i < 6; ++i)
    EXPECT_GE(starts[i] - starts[i - 1], 200ms * (1 << (i - 1))) << "start " << i << "\n" << joined(cam.lines());
  auto lines = cam.lines();
  ASSERT_GE(lines.size(), 2u);
  int first = 0, summaries = 0;
  EXPECT_EQ(cam.count("live: sending"), 1) << joined(lines);
  EXPECT_EQ(cam.count("publish: "), 0) << joined(lines);
  for (auto& l : lines) {
    if (!l.starts_with("live encoder stopped: ")) continue;
    EXPECT_NE(l.find("Connection refused"), std::string::npos) << l;
    if (l.find("(same error ") == std::string::npos) {
      ++first;
      EXPECT_TRUE(l.ends_with("(retry in 200ms)")) << l;
    } else {
      ++summaries;
      EXPECT_TRUE(l.ends_with("in the last 1 minute)")) << l;
    }
  }
  EXPECT_EQ(first, 1) << joined(lines);
  EXPECT_GE(summaries, 1) << joined(lines);
  EXPECT_LT(summaries, 3) << joined(lines);
  {
    // The third track's encoder failed; the room is left and joined again
    // when the fourth start is due (800 ms later), not at once.
    std::lock_guard lk(joinsMu);
    ASSERT_GE(joins.size(), 2u) << joined(lines);
    EXPECT_GE(joins[1] - starts[2], 800ms) << joined(lines);
  }
  EXPECT_LE(most.load(), 3) << "threads of finished tracks were kept";
  std::lock_guard lk(cam.mu);
  EXPECT_FALSE(cam.live);
  EXPECT_EQ(cam.viewers, 0);
}

// An exception on the live loop's thread (a host call while a publisher
// starts) or on an encoder thread (its first log line) does not end the
// program: it is logged, and the live view is tried again, up to an encoder
// that runs.
TEST(Live, ExceptionsInLiveThreadsAreLoggedAndRetried) {
  nbtest::LiveKitServer srv;
  NEED_SERVER(srv);
  FakeEncoder enc("exec sleep 60");
  FakeCamera cam;
  auto h = cam.host([&](const nb::Ctx&) -> nb::Result<nb::LiveJoin> {
    return nb::LiveJoin{srv.url(), nbtest::liveKitToken("bridge-cam-6", "cam-6")};
  }, "rtsp://127.0.0.1:1/none", {"h264", 640, 360, 15});
  h.timing.tick = 100ms;
  h.timing.firstRetry = 200ms;
  h.timing.encoderRetry = 200ms;
  std::atomic<bool> infoThrew{false}, viewersThrew{false};
  h.info = [&, info = h.info] {
    if (!infoThrew.exchange(true)) throw std::system_error(EAGAIN, std::generic_category(), "no thread for you");
    return info();
  };
  h.viewers = [&, viewers = h.viewers] {
    if (!viewersThrew.exchange(true)) throw std::system_error(EAGAIN, std::generic_category(), "nor for you");
    return viewers();
  };
  LoopRunner loop(h);
  ASSERT_TRUE(cam.waitFor([&] { return cam.logs.size() >= 1; }, 15s)) << srv.logText();
  nbtest::LiveViewer viewer(srv.url(), nbtest::liveKitToken("halvo-view-6", "cam-6"), 40);
  ASSERT_TRUE(cam.waitFor([&] { return cam.countLocked("live encoder: ") == 1; }, 30s)) << joined(cam.lines());
  // The failed encoder's child is gone; the next one is started and runs.
  size_t before = enc.starts().size();
  for (auto until = Clock::now() + 15s; enc.starts().size() == before && Clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  EXPECT_GT(enc.starts().size(), before);
  EXPECT_TRUE(cam.waitFor([&] { return cam.live; }, 5s));
  loop.stop();
  auto lines = cam.lines();
  auto has = [&](std::string_view prefix, std::string_view what) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.starts_with(prefix) && l.find(what) != std::string::npos;
    });
  };
  EXPECT_TRUE(has("live: unexpected failure: ", "no thread for you")) << joined(lines);
  EXPECT_TRUE(has("live encoder: ", "nor for you")) << joined(lines);
}

// The encoder died while the viewer watched and is not due again yet when
// the viewer leaves: with no publisher left to keep for the grace period,
// the bridge leaves the room and joins again, which is what releases the
// finished track and the connection it was sent over (the room client keeps
// both, with their sockets and threads, until it leaves the room).
TEST(Live, ViewerLeavingAfterTheEncoderDiedReleasesTheTrack) {
  nbtest::LiveKitServer srv;
  NEED_SERVER(srv);
  FakeEncoder enc("exit 1");
  FakeCamera cam;
  auto h = cam.host([&](const nb::Ctx&) -> nb::Result<nb::LiveJoin> {
    return nb::LiveJoin{srv.url(), nbtest::liveKitToken("bridge-cam-7", "cam-7")};
  }, "rtsp://127.0.0.1:1/none");
  h.timing.tick = 200ms;
  h.timing.encoderRetry = 10min;  // not started again while the test runs
  LoopRunner loop(h);
  ASSERT_TRUE(cam.waitFor([&] { return cam.logs.size() >= 1; }, 15s)) << srv.logText();
  {
    nbtest::LiveViewer viewer(srv.url(), nbtest::liveKitToken("halvo-view-7", "cam-7"), 4);
    ASSERT_TRUE(cam.waitFor([&] { return cam.countLocked("live encoder stopped: ") == 1; }, 20s))
        << joined(cam.lines());
    // The room client keeps the finished track (its encoder thread among
    // what it holds) while the bridge stays in the room.
    EXPECT_TRUE(cam.waitFor([] { return nbtest::threadsNamed("VideoEncoderQue") == 1; }, 5s));
    viewer.wait();
  }
  EXPECT_TRUE(cam.waitFor([&] { return cam.countLocked("live room joined") == 2 && cam.viewers == 0; }, 20s))
      << joined(cam.lines());
  EXPECT_EQ(nbtest::threadsNamed("VideoEncoderQue"), 0);
  EXPECT_EQ(enc.starts().size(), 1u);
}
