// Installation self-test: runs the detector once on a JPEG or PNG picture,
// prints what it found on standard output (not the log) and returns the
// process exit code:
//   0  the detector ran and its result (possibly zero detections) was printed;
//   1  the detector returned an error (its message is printed);
//   2  no detector ("detection is not available"), or the file could not be
//      read or decoded (the system's or the decoder's message is printed).
//
// Output on success:
//   "<n> detection(s) in <duration>" then one line per detection:
//   "  <kind, 8 wide> <label, 10 wide> <score> box x=<x> y=<y> w=<w> h=<h>"
//   (numbers with two decimals; the duration covers Detect only).
//
// Locking: none of its own; it uses the detector's.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace nb {

class Detector;

// `detectorError` is the creation error the entry already logged ("detection
// is OFF: ..."); it is not printed again. `out` defaults to standard output.
int RunSelfTest(Detector* detector, std::string_view detectorError, const std::string& imagePath,
                std::FILE* out = stdout);

}  // namespace nb
