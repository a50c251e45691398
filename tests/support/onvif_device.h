// A simulated ONVIF device (device and media services over plain HTTP) for
// the ONVIF client tests. It checks WS-Security password digests itself
// (against its own clock, which may run off), refuses bad credentials with
// status 401 or a NotAuthorized SOAP fault, reports a media service address
// on another host, and answers GetProfiles and GetStreamUri from a table.
// Every request is recorded. Thread-safe; the server runs on its own thread
// until the object goes away.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace nbtest {

struct SimProfile {
  std::string token, source, encoding = "H264";
  int width = 0, height = 0;
};

struct ONVIFDeviceOptions {
  std::string user = "admin";  // empty: no credentials demanded
  std::string password = "s3cret&<pass>";
  std::chrono::seconds clockOffset{0};  // device clock minus real clock
  int reportYear = 0;                   // when set, GetSystemDateAndTime reports this year
  bool authBy401 = false;               // refuse with 401 instead of a NotAuthorized fault
  std::string manufacturer = "HIKVISION", model = "DS-7604NI-K1", firmware = "V4.30.000";
  std::vector<SimProfile> profiles;
  std::set<std::string> failingStreamTokens;  // GetStreamUri answers a fault for these
  // "{token}" is replaced by the profile token.
  std::string streamURI = "rtsp://admin@10.1.1.5:10554/Streaming/{token}";
  std::string mediaXAddr = "http://10.1.1.5:8999/onvif/Media";  // empty: no media capability
  std::string profilesBody;  // when set, sent as the whole GetProfiles reply
  int replyDelayMs = 0;      // delay before every answer
  std::string failOperation;  // this operation answers a plain fault ...
  int failStatus = 500;       // ... with this status
};

// The four-camera recorder: sources VS1..VS4, each with a 2560x1440 main
// and a 640x360 sub profile.
std::vector<SimProfile> recorderProfiles(int cameras = 4);

class ONVIFDevice {
 public:
  // Listens on host:port (port 0: a free one) in the calling thread's
  // network namespace.
  explicit ONVIFDevice(ONVIFDeviceOptions opt, const std::string& host = "127.0.0.1", int port = 0);
  ~ONVIFDevice();
  ONVIFDevice(const ONVIFDevice&) = delete;
  ONVIFDevice& operator=(const ONVIFDevice&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string xaddr() const;  // http://host:port/onvif/device_service

  struct Request {
    std::string path, operation, contentType, body;
    bool secured = false;   // carried a UsernameToken
    bool accepted = false;  // credentials accepted (or none needed)
  };
  std::vector<Request> requests() const;
  std::vector<std::string> operations() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string host_;
  int port_ = 0;
  std::thread thread_;
};

// Base64 (standard, padded) decoding for tests; empty on bad input.
std::string base64Decode(const std::string& in);

}  // namespace nbtest
