// What a camera worker needs of its owner.
//
// A `Camera` (camera.h) is made by its owner, the Manager, and lives inside
// it; everything the worker asks of the bridge around it goes through
// `CameraHost`: the shared cloud client and detector, the two settings that
// only the file changes, the device heartbeat's wait and the stream probe
// (both replaceable by tests through the Manager's hooks), the background
// tasks that may outlive the worker's Stop with the lifetime that bounds
// them, and the two hand-overs of the
// device heartbeat when the cloud refuses the device credential. The worker
// never sees the owner's camera list or settings record, so it cannot take
// the owner's mutex.
//
// Test instrumentation comes the same way: a `PipelineObserver` told of
// every frame read, detector run and detection child (benchmarks and
// end-to-end tests count with it), and a stream guard that keeps the
// workers of a test program off addresses that are not theirs. A bridge
// that runs for real has neither (no observer, every address allowed).
//
// Threading: every member may be called from any of the worker's threads
// and tasks at any time while the host lives, and none blocks for long
// (`ownerRemoved` and `reRegister` stop the worker, so the worker calls them
// from a task of the host's, never from one of its own loops). The host
// outlives its workers and the tasks it runs for them. No lock of the
// worker's is held across any call here except `liveQuality`, which only
// reads a constant.
#pragma once


#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "api.h"
#include "context.h"
#include "errors.h"
#include "ffmpeg.h"
#include "probe.h"

namespace nb {

class Detector;

// ---- test instrumentation ------------------------------------------------------

struct PipelineObserver {
  // A frame was read (w x h RGB, valid during the call only).
  std::function<void(const std::string& ref, Clock::time_point, std::span<const uint8_t> rgb, int w, int h)> frame;
  std::function<void(const std::string& ref, Clock::time_point)> detector;  // the detector is called
  std::function<void(const std::string& ref, int pid)> child;                 // a detection child started
};

// Tests: when set, a stream address it refuses is never opened by the
// detection loop or a clip (the loop stays idle until the worker stops; the
// clip is dropped). Test programs install a loopback-only guard, so workers
// made for made-up camera addresses never send traffic to them.
using StreamGuard = std::function<bool(const std::string& url)>;

// ---- the host ------------------------------------------------------------------

class CameraHost {
 public:
  // The cloud client every worker shares.
  virtual API& api() const = 0;
  // The shared object detector; null when it failed to load.
  virtual const std::shared_ptr<Detector>& detector() const = 0;
  // Settings only changed by editing the file; constant while running.
  virtual double detectFPS() const = 0;
  virtual const std::string& liveQuality() const = 0;

  // A wait of the device heartbeat loop: waits `d` or until `ctx` ends and
  // returns true when `ctx` ended.
  virtual bool deviceWait(const Ctx& ctx, Clock::duration d) const = 0;
  // The monotonic clock the worker's loops read (the time of their failures
  // for RepeatLog).
  virtual Clock::time_point now() const = 0;
  // Opens a stream and reports what it carries (normally Probe).
  virtual Result<StreamInfo> probe(const Ctx& ctx, const std::string& url) const = 0;
  // The observer of the detection loop, or null.
  virtual std::shared_ptr<const PipelineObserver> pipelineObserver() const = 0;
  // False when a test program's stream guard refuses the address.
  virtual bool streamAllowed(const std::string& url) const = 0;

  // Makes the thread of one of a worker's loops: a std::jthread running fn.
  // Throws std::system_error when the system has no thread to spare, as
  // std::jthread does.
  virtual std::jthread startThread(std::function<void()> fn) = 0;
  // Runs fn on a task the host owns; returns false (fn not run) once the
  // host is shutting down. Such a task may outlive the worker that asked.
  virtual bool spawn(std::function<void()> fn) = 0;
  // Ends when the host begins to shut down. The work of such tasks (event
  // posts, clips) derives its contexts from it, so a shutdown ends them at
  // once instead of waiting out their deadlines.
  virtual const Ctx& lifetime() const = 0;
  // The cloud revoked the camera's device: stop it, mark it removed by its owner.
  virtual void ownerRemoved(const std::string& ref) = 0;
  // The cloud no longer accepts the device credential: register it again.
  virtual void reRegister(const std::string& ref) = 0;

 protected:
  ~CameraHost() = default;  // not owned through this interface
};

}  // namespace nb
