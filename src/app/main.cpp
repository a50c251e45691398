// Nadrel Bridge: the program entry. Reads the command line, prepares the
// data folder and the log, prints the banner, loads the settings, sets up
// detection, and then waits for a stop request (Ctrl+C, the console closed, a termination
// request; stop.h says what a second one does).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "api.h"
#include "config.h"
#include "detect.h"
#include "ffmpeg.h"
#include "flags.h"
#include "livekit_room.h"
#include "log.h"
#include "logfile.h"
#include "manager.h"
#include "pipeline.h"
#include "selftest.h"
#include "stop.h"
#include "sys.h"
#include "ui.h"

namespace {

// A fatal start-up error: the message is logged and the process ends with
// status 1 at once; nothing is saved and nothing is stopped in order.
[[noreturn]] void fatal(std::string_view message) {
  nb::logLine(message);
  nb::logFlush(nb::kExitFlushWait);
  std::fflush(nullptr);
  std::_Exit(1);
}

// How long the orderly stop may take before the process ends anyway: the
// bridge is gone within 3 s of a stop request whatever the cloud and the
// cameras do (every wait of the Manager's ends with its lifetime, so the
// stop normally takes a fraction of a second).
constexpr auto kStopLimit = std::chrono::milliseconds(2500);

}  // namespace

int main(int argc, char** argv) {
  nb::sys::useUTF8Console();
  std::vector<std::string> args = nb::sys::programArgs(argc, argv);
  const std::string program = args.empty() ? "nadrel-bridge" : args.front();
  if (!args.empty()) args.erase(args.begin());
  auto parsed = nb::parseBridgeFlags(program, args, nb::configDir());
  if (parsed.exitStatus >= 0) {
    nb::writeAll(STDERR_FILENO, parsed.output);
    return parsed.exitStatus;
  }
  const nb::BridgeFlags& flags = parsed.flags;

  // A peer that goes away (a socket, an ffmpeg pipe) must give an error,
  // not end the bridge.
  nb::sys::ignoreBrokenPipes();

  // Unless -verbose, the room client's own log lines are dropped.
  nb::SetRoomClientVerbose(flags.verbose);

  // The data folder and the log are ours alone: loose modes are repaired,
  // another user's folder stops the bridge, another user's log (or a link
  // in its place) is not written (platform/files.h).
  auto folderRepaired = nb::makePrivateFolder(flags.data);
  if (!folderRepaired) fatal(folderRepaired.error().message());
  std::string logPath = nb::joinPath(flags.data, "bridge.log");
  auto logFile = nb::LogFile::open(logPath);
  std::string logRepaired = logFile ? (*logFile)->repaired() : "";
  if (logFile) nb::logAttachFile(std::move(*logFile));
  else nb::logf("log file: {} (the log goes to the console only)", logFile.error());

  // From here on a stop request ends the bridge in order; one that comes
  // during the start is acted on once the start is complete.
  nb::StopRequests stop;

  nb::writeAll(STDOUT_FILENO, nb::bannerText(flags.testImage.empty()));
  for (const std::string& note : {*folderRepaired, logRepaired})
    if (!note.empty()) nb::logf("data folder: {} (others could read or change it)", note);

  auto cfg = nb::LoadConfig(flags.data, flags.api);
  if (!cfg) fatal("settings: " + cfg.error().message());

  std::string model = nb::modelPath(flags.model, nb::pathText(nb::sys::executablePath()));
  auto det = nb::StartDetector(model, nb::DetectorThreads());
  nb::logLine(det.logLine);

  if (!flags.testImage.empty()) {
    int status = nb::RunSelfTest(det.detector.get(), det.error, flags.testImage);
    nb::logFlush(nb::kExitFlushWait);
    std::fflush(nullptr);
    std::_Exit(status);
  }

  // Settle where ffmpeg is and which one it is before anything may start
  // it, and say plainly when there is none: no camera can be watched
  // without it.
  if (std::string where = nb::ffmpegLocation(); where == "ffmpeg")
    nb::logLine("ffmpeg not found next to the program, in bin/ beside it or on the PATH: no camera can be watched "
                "until it is there (install ffmpeg, or put the ffmpeg program next to nadrel-bridge)");
  else
    nb::logLine(nb::ffmpegVersionLine(nb::ffmpegVersion(), where));

  auto api = nb::NewAPI(nb::cloudBase(cfg->API));
  auto mgr = nb::NewManager(std::make_shared<nb::Config>(std::move(*cfg)), api, det.detector, det.error);

  auto token = nb::loadSetupToken(flags.data);
  if (!token.problem.empty())
    nb::logf("setup page: the access key cannot be kept for the next start ({}); a page left open will need the "
             "new address then", token.problem);
  auto ui = nb::NewUI(*mgr, flags.port, {}, token.token);
  if (auto st = ui->Listen(); !st)
    fatal(fmt::format("the setup page port {} is busy (is the Bridge already running?): {}", flags.port, st.error()));
  // The setup server serves until the process ends (main leaves through
  // _Exit, which ends this thread with it); if serving ever fails, the
  // bridge cannot be set up any more and stops, as it does when no thread
  // can be made for it.
  std::thread serving;
  try {
    serving = std::thread([&ui] {
      if (auto st = ui->Serve(); !st) fatal(st.error().message());
    });
  } catch (const std::system_error& e) {
    fatal(fmt::format("the setup page cannot start: {}", e.what()));
  }

  {
    // Clips left in the temporary folder by a bridge that was killed.
    std::error_code ec;
    auto tmp = std::filesystem::temp_directory_path(ec);
    if (!ec) nb::sweepClipFiles(nb::pathText(tmp));
  }
  mgr->Start();
  nb::logf("setup page: {}", ui->URL());
  // The address with the access key goes to this console only, never the log.
  if (mgr->paired())
    nb::consoleLine(fmt::format("open {} in a browser to add, check or remove cameras", ui->PageAddress()));
  else
    nb::consoleLine(
        fmt::format("open {} in a browser and enter the pairing code from the Halvo panel", ui->PageAddress()));
  // A private file in the data folder leads on to the page with its key:
  // the browser is opened on it, so no command line shows the key, and the
  // user can open it again by hand.
  auto opener = nb::writeOpener(flags.data, ui->PageAddress());
  if (!opener) nb::logf("setup page: {}", opener.error());
  if (!flags.noBrowser) nb::sys::openBrowser(opener ? nb::fileAddress(*opener) : ui->PageAddress());

  stop.wait();
  nb::logf("stopping...");
  // A second request, or a stop that overruns kStopLimit, ends the process at once.
  nb::stopWithin(stop, kStopLimit, [&mgr] { mgr->Shutdown(); });
  nb::logf("stopped");
  nb::logFlush(nb::kExitFlushWait);
  std::fflush(nullptr);
  std::_Exit(0);
}
