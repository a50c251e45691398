// The event decision of a camera worker: which detections become events,
// the JPEG snapshot with the objects framed, and the event post.
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "base64.h"
#include "camera.h"
#include "pipeline.h"

namespace nb {

// A box counts as inside when one point of it, centred across and nine tenths of the way down,
// lies in a zone; edges count as inside. A box with Y 0.2 and H 0.5 is tested at height 0.65, so
// an object whose upper part merely overlaps a zone does not match.
bool inZones(const Detection& d, const std::vector<Zone>& zones) {
  const double px = d.X + 0.5 * d.W;
  const double py = d.Y + 0.9 * d.H;
  for (const auto& z : zones) {
    if (z.X <= px && px <= z.X + z.W && z.Y <= py && py <= z.Y + z.H) return true;
  }
  return false;
}

// Judges each wanted kind on its own: a plan needs a match in two runs in a row, an armed camera
// and an expired cooldown. A kind matched in runs 1 and 2 is planned in run 2; missed in run 2, it
// falls back to 0 and needs runs 3 and 4.
std::vector<EventPlan> decideEvents(DecisionState st, const std::vector<Detection>& dets, double sensitivity,
                                    const Settings& settings, bool armed, Clock::time_point now) {
  const std::set<std::string> wanted(settings.Detect.begin(), settings.Detect.end());
  struct Found {
    std::vector<Detection> boxes;
    size_t best = 0;
  };
  std::map<std::string, Found> found;
  for (const auto& d : dets) {
    if (!wanted.contains(d.Kind) || d.Score < sensitivity) continue;
    // With no zones configured the whole picture counts.
    if (!settings.Zones.empty() && !inZones(d, settings.Zones)) continue;
    auto& f = found[d.Kind];
    f.boxes.push_back(d);
    // The strict comparison keeps the earlier box on equal scores; the first box compares with
    // itself and stays best at index 0.
    if (d.Score > f.boxes[f.best].Score) f.best = f.boxes.size() - 1;
  }
  std::vector<EventPlan> out;
  for (const auto& kind : wanted) {
    auto it = found.find(kind);
    if (it == found.end()) {
      st.hits[kind] = 0;
      continue;
    }
    int& hits = st.hits[kind];
    hits++;
    // Hits also grow while disarmed, so an object already in view can raise an event on the first
    // run after arming.
    if (hits < 2 || !armed) continue;
    auto last = st.sent.find(kind);
    if (last != st.sent.end() && now - last->second < kEventCooldown) continue;
    // The cooldown starts when the event is planned, not when it is stored, so a post that fails
    // later still uses it up.
    st.sent[kind] = now;
    // Braced initialisers run left to right: the best box is copied out before the vector holding
    // it is moved.
    out.push_back(EventPlan{kind, it->second.boxes[it->second.best], std::move(it->second.boxes)});
  }
  return out;
}

// ---- snapshot -----------------------------------------------------------------

void drawBoxes(std::vector<uint8_t>& rgba, int w, int h, const std::vector<Detection>& dets) {
  auto put = [&](long x, long y) {
    if (x < 0 || y < 0 || x >= w || y >= h) return;
    uint8_t* p = &rgba[(size_t(y) * size_t(w) + size_t(x)) * 4];
    p[0] = 255;
    p[1] = 196;
    p[2] = 0;
    p[3] = 255;
  };
  // Boxes far outside the picture are clipped to a margin first so that a
  // wild model output cannot make the loops run for long.
  auto clampC = [](double v, int lim) { return std::isfinite(v) ? std::clamp(v, -4.0, double(lim) + 4.0) : -4.0; };
  for (const auto& d : dets) {
    const long x1 = long(std::trunc(clampC(double(w) * d.X, w)));
    const long y1 = long(std::trunc(clampC(double(h) * d.Y, h)));
    const long x2 = long(std::trunc(clampC((d.X + d.W) * double(w), w)));
    const long y2 = long(std::trunc(clampC((d.Y + d.H) * double(h), h)));
    // The frame grows inward, three pixels thick: at width 640, X 0.25 and W 0.5 colour columns
    // 160 to 162 and 478 to 480. The four-pixel margin exceeds that thickness, so an edge clipped
    // to it stays invisible.
    for (long k = 0; k < 3; k++) {
      for (long x = x1; x <= x2; x++) {
        put(x, y1 + k);
        put(x, y2 - k);
      }
      for (long y = y1; y <= y2; y++) {
        put(x1 + k, y);
        put(x2 - k, y);
      }
    }
  }
}

std::optional<std::string> encodeJPEG(const std::vector<uint8_t>& rgba, int w, int h, int quality) {
  if (w < 1 || h < 1 || rgba.size() < size_t(w) * size_t(h) * 4) return std::nullopt;
  tjhandle tj = tjInitCompress();
  if (!tj) return std::nullopt;
  // Starting from null lets TurboJPEG allocate the output, which therefore has to go back through
  // tjFree once copied.
  unsigned char* out = nullptr;
  unsigned long len = 0;
  int rc = tjCompress2(tj, rgba.data(), w, 0, h, TJPF_RGBA, &out, &len, TJSAMP_420, quality, TJFLAG_ACCURATEDCT);
  std::optional<std::string> res;
  if (rc == 0 && out) res.emplace(reinterpret_cast<const char*>(out), len);
  if (out) tjFree(out);
  tjDestroy(tj);
  return res;
}

std::string snapshotJPEG(std::span<const uint8_t> frame, int w, int h, const std::vector<Detection>& dets,
                         const JPEGEncoder& enc) {
  if (w < 1 || h < 1 || frame.size() < size_t(w) * size_t(h) * 3) return {};
  const size_t n = size_t(w) * size_t(h);
  std::vector<uint8_t> rgba(n * 4);
  for (size_t i = 0; i < n; i++) {
    rgba[i * 4] = frame[i * 3];
    rgba[i * 4 + 1] = frame[i * 3 + 1];
    rgba[i * 4 + 2] = frame[i * 3 + 2];
    rgba[i * 4 + 3] = 255;
  }
  drawBoxes(rgba, w, h, dets);
  // Steps the quality down until the picture fits below the limit; a failed encoding also moves on
  // to the next step. When none fits the result is empty, and the event is still posted without a
  // picture.
  for (int q : {82, 65, 50}) {
    auto jpg = enc ? enc(rgba, w, h, q) : encodeJPEG(rgba, w, h, q);
    if (jpg && jpg->size() < kSnapshotLimit) return std::move(*jpg);
  }
  return {};
}

std::string previewJPEG(std::span<const uint8_t> frame, int w, int h, const JPEGEncoder& enc) {
  if (w < 1 || h < 1 || frame.size() < size_t(w) * size_t(h) * 3) return {};
  const int pw = std::min(w, kPreviewMaxW);
  // Keeps the aspect ratio, with at least one row for extremely wide frames; the 64-bit product
  // cannot overflow.
  const int ph = std::max(1, int(int64_t(h) * pw / w));
  std::vector<uint8_t> rgba(size_t(pw) * size_t(ph) * 4);
  for (int y = 0; y < ph; y++) {
    // Picks the nearest source row without averaging; y stays below ph, so the index stays below
    // h.
    const uint8_t* row = frame.data() + size_t(int64_t(y) * h / ph) * size_t(w) * 3;
    for (int x = 0; x < pw; x++) {
      const uint8_t* px = row + size_t(int64_t(x) * w / pw) * 3;
      uint8_t* o = rgba.data() + (size_t(y) * size_t(pw) + size_t(x)) * 4;
      o[0] = px[0];
      o[1] = px[1];
      o[2] = px[2];
      o[3] = 255;
    }
  }
  auto jpg = enc ? enc(rgba, pw, ph, 70) : encodeJPEG(rgba, pw, ph, 70);
  return jpg ? std::move(*jpg) : std::string();
}

// ---- the worker side -------------------------------------------------------------

void handleDetections(Camera& cam, std::span<const uint8_t> frame, int w, int h, const std::vector<Detection>& dets,
                      double sensitivity, const Settings& settings, bool armed) {
  struct Job {
    std::string kind, label;
    double score;
    std::string snapshot;
    bool premium;
  };
  std::vector<Job> jobs;
  const auto now = Clock::now();
  // Deciding and updating the hit counts and sent times happen under one lock. Jobs are only
  // collected here, since sendEvent takes the same lock itself.
  cam.set([&](CameraFields& f) {
    auto plans = decideEvents({f.hits, f.sent}, dets, sensitivity, settings, armed, now);
    const bool premium = f.beat.Plan == "premium";
    for (auto& p : plans) {
      jobs.push_back(Job{p.kind, p.best.Label, p.best.Score, snapshotJPEG(frame, w, h, p.boxes), premium});
    }
  });
  for (auto& j : jobs) {
    // The post outlives the worker's Stop by design; the host owns the
    // task, ends it with its lifetime and joins it at shutdown (refused
    // once shutting down).
    auto self = cam.shared_from_this();
    cam.host().spawn([self, j = std::move(j)] { sendEvent(*self, j.kind, j.label, j.score, j.snapshot, j.premium); });
  }
}

void sendEvent(Camera& cam, const std::string& kind, const std::string& label, double score,
               const std::string& snapshot, bool premium) {
  // Not the worker's context: stopping the camera does not end the post;
  // stopping the bridge does.
  const Ctx& life = cam.host().lifetime();
  auto [ctx, cancel] = withTimeout(life, kEventDeadline);
  auto res = cam.api().PostEvent(ctx, cam.credential(), kind, label, score, base64Encode(snapshot));
  if (!res) {
    // Tells a shutdown apart from the post's own deadline, which ends ctx but not life.
    if (life->done()) {
      cam.logf("event {}: not sent, the bridge is stopping", kind);
    } else if (apiErrType(res.error()) != "cooldown") {
      cam.logf("event {}: {}", kind, res.error());
    }
    cancel();
    return;
  }
  if (res->Stored) {
    cam.logf("event {} {:.2f} stored (notified={})", label, score, res->Notified);
    cam.set([&](CameraFields& f) {
      f.lastEvent = label;
      f.lastEventT = std::chrono::system_clock::now();
      f.events++;
    });
    // Runs within this same task, after the lock is released, and under its own deadline rather
    // than the post's.
    if (premium && !res->EventID.empty()) recordClip(cam, res->EventID);
  }
  cancel();
}

}  // namespace nb
