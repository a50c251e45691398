// A simulated ONVIF device (device, media and media2 services over HTTP or
// HTTPS) for the ONVIF client tests. It checks WS-Security password digests
// itself (against its own clock, which may run off), refuses bad credentials
// with status 401 or a NotAuthorized SOAP fault, reports a media service
// address on another host, and answers GetProfiles and GetStreamUri from a
// table. Options switch on the firmware behaviours met in the field (HTTP
// Digest only, H.265 streams the media service cannot describe, media2
// alone, gSOAP's fault for a wrong password, a self-signed certificate).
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
  // Answered whatever the credentials, as GetSystemDateAndTime always is
  // (firmware that lets reads such as GetDeviceInformation through).
  std::set<std::string> openOperations;

  // Firmware behaviours.
  // Hikvision with ONVIF authentication "Digest": every request but
  // GetSystemDateAndTime needs HTTP Digest (the UsernameToken alone gets 401
  // with a Digest challenge).
  bool digestOnly = false;
  // gSOAP-based firmware: a refused password is a fault with the subcode
  // wsse:FailedAuthentication (status 400) and no "NotAuthorized".
  bool gsoapFaults = false;
  // The media (ver10) service; without it there is no Media capability and
  // its operations answer ActionNotSupported, before any credentials check.
  bool media1 = true;
  // The media2 (ver20) service, listed by GetServices at `media2XAddr`.
  bool media2 = false;
  std::string media2XAddr = "http://10.1.1.5:8999/onvif/media2";
  // Dahua recorders set to H.265: the media service lists H265 profiles
  // without their VideoEncoderConfiguration.
  bool h265WithoutMedia1Encoder = false;
  // Set: serve HTTPS with this certificate and key (PEM files).
  std::string certFile, keyFile;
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
  std::string xaddr() const;  // http(s)://host:port/onvif/device_service

  struct Request {
    // operation: the body element's local name, "Media2." before it for
    // the media2 service; empty for a body that is not XML.
    std::string path, operation, contentType, body;
    bool secured = false;   // carried a UsernameToken
    bool accepted = false;  // credentials accepted (or none needed)
    bool httpDigest = false;  // carried a valid HTTP Digest answer
  };
  std::vector<Request> requests() const;
  std::vector<std::string> operations() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string scheme_ = "http";
  std::string host_;
  int port_ = 0;
  std::thread thread_;
};

// Base64 (standard, padded) decoding for tests; empty on bad input.
std::string base64Decode(const std::string& in);

// A fresh self-signed certificate (EC P-256, CN "IP Camera", valid one day)
// made with the openssl tool in `dir`: cert.pem and key.pem. Empty `why`
// on success.
struct SelfSignedCert {
  std::string certFile, keyFile, why;
};
SelfSignedCert makeSelfSignedCert(const std::string& dir);

}  // namespace nbtest
