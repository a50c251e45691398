/*
 * Answers ONVIF SOAP requests from a table of options and keeps a log of what arrived. The
 * constructor stores the options, binds the port and starts the listening thread. Each POST then
 * goes to Impl::handle, which parses the envelope, checks the credentials, and either refuses or
 * lets answer() build the reply as text. The log is shared between the server's threads and the
 * test, so it is touched only under a mutex. The options and the nonce are fixed before listening
 * starts and are read without the lock.
 */
#include "onvif_device.h"

#include <time.h>

#include <map>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <pugixml.hpp>

#include <fmt/format.h>

#ifndef _WIN32
#include "netns.h"  // runCommand
#endif

namespace nbtest {
namespace {

// Drops the namespace prefix: "tt:Name" gives "Name", and a name without a colon comes back whole.
// The result is a view into the argument, so it must not outlive the XML document the name came
// from.
std::string_view localName(const char* n) {
  std::string_view s(n);
  auto c = s.rfind(':');
  return c == std::string_view::npos ? s : s.substr(c + 1);
}

// Finds the first child element with this local name, whatever prefix the client chose. A null
// node has no children in pugixml, so calls can be nested without checks between them: a missing
// step gives a null node at the end.
pugi::xml_node child(pugi::xml_node n, std::string_view name) {
  for (auto c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && localName(c.name()) == name) return c;
  return {};
}

std::string b64(const unsigned char* p, size_t n) {
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock also writes
  // a terminating NUL, hence the + 1. A 20-byte SHA-1 digest needs 4 * 7 + 1 = 29 bytes here. The
  // returned count, 28, leaves out the NUL, and the resize cuts it off.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int k = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<size_t>(k));
  return out;
}

// "YYYY-MM-DDTHH:MM:SS(.fff)Z" to Unix milliseconds; -1 when malformed.
int64_t parseCreated(const std::string& s) {
  int Y, M, D, h, m, sec;
  // Zeroed so that a time with nothing after the seconds, which still fills six fields, leaves an
  // empty suffix and is refused below. The width 15 in the format leaves room for the NUL.
  char rest[16] = {};
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%15s", &Y, &M, &D, &h, &m, &sec, rest) < 6) return -1;
  struct tm tm {};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
#ifdef _WIN32
  int64_t ms = static_cast<int64_t>(_mkgmtime(&tm)) * 1000;
#else
  // The fields are UTC, so they must not go through mktime, which would apply the local time zone
  // of the machine running the tests.
  int64_t ms = static_cast<int64_t>(timegm(&tm)) * 1000;
#endif
  std::string r = rest;
  // Only two suffixes pass: "Z", and exactly three decimals before it. ".250Z" adds 250 ms, while
  // ".25Z" or "+02:00" makes the whole time malformed.
  if (r.size() == 5 && r[0] == '.' && r[4] == 'Z') ms += std::stoi(r.substr(1, 3));
  else if (r != "Z") return -1;
  return ms;
}

const char* kMedia1NS = "http://www.onvif.org/ver10/media/wsdl";
const char* kMedia2NS = "http://www.onvif.org/ver20/media/wsdl";
const char* kDigestRealm = "IP Camera(C0871)";

// Declares each prefix that the replies below use. A reply that needs a new prefix must have it
// added here, or a namespace-aware client cannot resolve its elements.
const char* kEnvOpen =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" "
    "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" "
    "xmlns:tr2=\"http://www.onvif.org/ver20/media/wsdl\" "
    "xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\" "
    "xmlns:tt=\"http://www.onvif.org/ver10/schema\" xmlns:ter=\"http://www.onvif.org/ver10/error\"><env:Body>";
const char* kEnvClose = "</env:Body></env:Envelope>";

// Both arguments go into the XML unescaped, so callers pass text without markup. The prefix of the
// subcode must be one that kEnvOpen declares, such as ter or wsse.
std::string fault(const std::string& subcode, const std::string& reason) {
  return std::string(kEnvOpen) +
         "<env:Fault><env:Code><env:Value>env:Sender</env:Value><env:Subcode><env:Value>" + subcode +
         "</env:Value></env:Subcode></env:Code><env:Reason><env:Text xml:lang=\"en\">" + reason +
         "</env:Text></env:Reason></env:Fault>" + kEnvClose;
}

// The namespace name of an element, from the xmlns declarations in scope.
std::string namespaceOf(pugi::xml_node n) {
  // For "trt:GetProfiles" the attribute looked for is "xmlns:trt", and for a name without a prefix
  // it is "xmlns". The walk goes from the element outwards, so the nearest declaration wins, as
  // XML scoping demands. A null node or an undeclared prefix gives an empty string.
  std::string name = n.name();
  auto c = name.find(':');
  std::string attr = c == std::string::npos ? "xmlns" : "xmlns:" + name.substr(0, c);
  for (auto p = n; p; p = p.parent())
    if (auto a = p.attribute(attr.c_str())) return a.value();
  return "";
}

std::string md5Hex(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr);
  std::string out;
  // Lower-case hex with two digits per byte: checkDigest compares these strings as text and feeds
  // them into further hashes, so the form matters.
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// The parameters of an "Authorization: Digest k=v, k=\"v\", ..." header.
std::map<std::string, std::string> digestParams(std::string h) {
  std::map<std::string, std::string> out;
  if (!h.starts_with("Digest ")) return out;
  // Skips the 7 characters of "Digest ". From here, i stands at the start of a pair or on the
  // separators before it.
  size_t i = 7;
  while (i < h.size()) {
    while (i < h.size() && (h[i] == ' ' || h[i] == ',')) ++i;
    auto eq = h.find('=', i);
    if (eq == std::string::npos) break;
    std::string key = h.substr(i, eq - i), value;
    i = eq + 1;
    if (i < h.size() && h[i] == '"') {
      // A quoted value runs to its closing quote, so commas and equals signs inside it do not
      // split it. If that quote is missing, parsing stops and the pairs read so far are returned.
      auto end = h.find('"', i + 1);
      if (end == std::string::npos) break;
      value = h.substr(i + 1, end - i - 1);
      i = end + 1;
    } else {
      // An unquoted value ends at the next comma or at the end of the header: "nc=00000001,
      // qop=auth" gives "00000001" and then "auth".
      auto end = h.find(',', i);
      if (end == std::string::npos) end = h.size();
      value = h.substr(i, end - i);
      i = end;
    }
    out[key] = value;
  }
  return out;
}

}  // namespace

SelfSignedCert makeSelfSignedCert(const std::string& dir) {
  SelfSignedCert c{.certFile = dir + "/cert.pem", .keyFile = dir + "/key.pem", .why = ""};
#ifdef _WIN32
  c.why = "no https device in this build's test library (no openssl program, no OpenSSL server)";
#else
  std::string out;
  // Runs the openssl tool; -nodes leaves the key without a passphrase, so the server can load it
  // unattended. On failure `why` gets the exit code and the tool's output, while the two paths
  // stay filled in, so callers must look at `why`.
  int rc = runCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                       "-keyout", c.keyFile, "-out", c.certFile, "-days", "1", "-subj", "/CN=IP Camera"},
                      &out);
  if (rc != 0) c.why = "openssl req failed (" + std::to_string(rc) + "): " + out;
#endif
  return c;
}

std::string base64Decode(const std::string& in) {
  if (in.empty() || in.size() % 4 != 0) return "";
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return "";
  // EVP_DecodeBlock yields 3 bytes for every 4 characters and counts the padding as zero bytes, so
  // these are taken off again. A 16-byte nonce arrives as 24 characters ending in "==": 18 bytes
  // are decoded, less 2 gives 16, the length checkAuth insists on.
  size_t pad = (in.ends_with("==") ? 2 : in.ends_with("=") ? 1 : 0);
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::vector<SimProfile> recorderProfiles(int cameras) {
  std::vector<SimProfile> out;
  // Sub profiles first for some sources: the client must order by size.
  for (int i = 1; i <= cameras; ++i) {
    SimProfile mainP{.token = fmt::format("Profile_{}01", i), .source = fmt::format("VS{}", i), .width = 2560, .height = 1440};
    SimProfile subP{.token = fmt::format("Profile_{}02", i), .source = fmt::format("VS{}", i), .width = 640, .height = 360};
    // Even-numbered cameras list the small profile first: camera 2 gives Profile_202 (640x360) and
    // then Profile_201 (2560x1440), while camera 1 gives Profile_101 and then Profile_102.
    if (i % 2 == 0) {
      out.push_back(subP);
      out.push_back(mainP);
    } else {
      out.push_back(mainP);
      out.push_back(subP);
    }
  }
  return out;
}

// The state behind the device. `mu` guards `log` and nothing else; requests may be handled on
// several server threads at once, so any other member changed after the start would need a lock
// too.
struct ONVIFDevice::Impl {
  ONVIFDeviceOptions opt;
  std::unique_ptr<httplib::Server> server;
  mutable std::mutex mu;
  std::vector<Request> log;
  // Made once per device, so every challenge carries the same nonce and a client may go on using
  // it for later requests. 16 bytes become 32 hex digits.
  std::string nonce = [] {
    unsigned char b[16];
    RAND_bytes(b, sizeof b);
    std::string hex;
    for (auto x : b) hex += fmt::format("{:02x}", x);
    return hex;
  }();

  // A valid HTTP Digest answer (qop "auth", MD5) to this device's challenge.
  bool checkDigest(const httplib::Request& req) const {
    // The map is a local copy, so reading a missing key with [] just adds an empty value. A
    // request without the header therefore fails at the comparisons in the next statement.
    auto p = digestParams(req.get_header_value("Authorization"));
    if (p["username"] != opt.user || p["realm"] != kDigestRealm || p["nonce"] != nonce || p["qop"] != "auth") return false;
    // The expected response is rebuilt from the configured user and password plus the uri, nc and
    // cnonce the client sent. The method is part of ha2, so an answer computed for GET does not
    // fit a POST.
    std::string ha1 = md5Hex(opt.user + ":" + kDigestRealm + ":" + opt.password);
    std::string ha2 = md5Hex(req.method + ":" + p["uri"]);
    return p["response"] == md5Hex(ha1 + ":" + nonce + ":" + p["nc"] + ":" + p["cnonce"] + ":auth:" + ha2);
  }
  // The realm and the nonce must be the very values checkDigest compares with, or no answer to
  // this challenge could be accepted.
  std::string challenge() const {
    return fmt::format("Digest realm=\"{}\", qop=\"auth\", nonce=\"{}\", opaque=\"5ccc069c403ebaf9\"", kDigestRealm,
                       nonce);
  }

  // Serves both the reported time and the age check on tokens. A client that corrects for the
  // clock it reads from GetSystemDateAndTime gets in even when clockOffset is hours, while one
  // that stamps tokens with its own clock does not.
  std::chrono::system_clock::time_point deviceNow() const { return std::chrono::system_clock::now() + opt.clockOffset; }

  // Checks the WS-Security UsernameToken. `secured` says whether a token was there at all and is
  // set before any return, so the log shows it even when no user is configured and everything is
  // accepted.
  bool checkAuth(pugi::xml_node env, bool& secured) const {
    auto tok = child(child(child(env, "Header"), "Security"), "UsernameToken");
    secured = static_cast<bool>(tok);
    if (opt.user.empty()) return true;
    if (!tok) return false;
    std::string user = child(tok, "Username").text().get();
    auto pw = child(tok, "Password");
    std::string type = pw.attribute("Type").value();
    std::string digest = pw.text().get();
    std::string nonce = base64Decode(child(tok, "Nonce").text().get());
    std::string created = child(tok, "Created").text().get();
    if (user != opt.user || !type.ends_with("#PasswordDigest") || nonce.size() != 16) return false;
    auto createdMs = parseCreated(created);
    auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(deviceNow().time_since_epoch()).count();
    // The window is 60 seconds either way of the device clock. With a clockOffset of two hours, a
    // token stamped with real time is 7,200,000 ms off and is refused. The first test catches the
    // -1 of a malformed time.
    if (createdMs < 0 || std::llabs(createdMs - nowMs) > 60'000) return false;  // stale or from another clock
    // The hash covers the decoded nonce bytes, not their Base64 text, and the Created string
    // exactly as it was sent. Reformatting the parsed time would change the digest.
    std::string all = nonce + created + opt.password;
    unsigned char md[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(all.data()), all.size(), md);
    return digest == b64(md, sizeof md);
  }

  // Builds the reply for one operation; handle() has already settled the service, the credentials
  // and the forced failures. Media2 operations come with the "Media2." prefix, which keeps the two
  // GetProfiles apart. `status` starts at 200 and is changed only by the branches that return a
  // fault. Option strings are inserted into the XML unescaped, so they must already be valid
  // there.
  std::string answer(const std::string& op, pugi::xml_node bodyEl, int& status) {
    status = 200;
    if (op == "GetSystemDateAndTime") {
      auto t = std::chrono::system_clock::to_time_t(deviceNow());
      struct tm tm {};
      gmtime_r(&t, &tm);
      // Replaces only the year in the reply. The token check goes on using deviceNow(), so a false
      // year does not move the window for credentials.
      int year = opt.reportYear ? opt.reportYear : tm.tm_year + 1900;
      return fmt::format(
          "{}<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime><tt:DateTimeType>NTP</tt:DateTimeType>"
          "<tt:DaylightSavings>false</tt:DaylightSavings><tt:TimeZone><tt:TZ>GMT+02:00</tt:TZ></tt:TimeZone>"
          "<tt:UTCDateTime><tt:Time><tt:Hour>{}</tt:Hour><tt:Minute>{}</tt:Minute><tt:Second>{}</tt:Second></tt:Time>"
          "<tt:Date><tt:Year>{}</tt:Year><tt:Month>{}</tt:Month><tt:Day>{}</tt:Day></tt:Date></tt:UTCDateTime>"
          "</tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>{}",
          kEnvOpen, tm.tm_hour, tm.tm_min, tm.tm_sec, year, tm.tm_mon + 1, tm.tm_mday, kEnvClose);
    }
    if (op == "GetDeviceInformation") {
      // The blanks around the manufacturer and the line feed after the model are part of the
      // values, so a client sees them unless it trims.
      return fmt::format(
          "{}<tds:GetDeviceInformationResponse><tds:Manufacturer> {} </tds:Manufacturer><tds:Model>{}\n</tds:Model>"
          "<tds:FirmwareVersion>{}</tds:FirmwareVersion><tds:SerialNumber>X1</tds:SerialNumber>"
          "<tds:HardwareId>88</tds:HardwareId></tds:GetDeviceInformationResponse>{}",
          kEnvOpen, opt.manufacturer, opt.model, opt.firmware, kEnvClose);
    }
    if (op == "GetCapabilities") {
      std::string media = opt.mediaXAddr.empty() || !opt.media1
                              ? ""
                              : "<tt:Media><tt:XAddr>" + opt.mediaXAddr +
                                    "</tt:XAddr><tt:StreamingCapabilities><tt:RTP_TCP>true</tt:RTP_TCP>"
                                    "</tt:StreamingCapabilities></tt:Media>";
      return fmt::format("{}<tds:GetCapabilitiesResponse><tds:Capabilities>{}</tds:Capabilities>"
                         "</tds:GetCapabilitiesResponse>{}",
                         kEnvOpen, media, kEnvClose);
    }
    if (op == "GetProfiles") {
      // The preset body goes out as it is, with status 200 and without the envelope added, so it
      // can be something other than a valid reply. The Media2 variant does not look at it.
      if (!opt.profilesBody.empty()) return opt.profilesBody;
      std::string ps;
      for (const auto& p : opt.profiles) {
        // A profile without an encoder element gives the client no size and no codec. That happens
        // for width 0 and, with the option set, for H265.
        bool hidden = opt.h265WithoutMedia1Encoder && p.encoding == "H265";
        std::string enc = p.width == 0 || hidden ? ""
                                       : fmt::format(
                                             "<tt:VideoEncoderConfiguration token=\"E{0}\"><tt:Name>E{0}</tt:Name>"
                                             "<tt:Encoding>{1}</tt:Encoding><tt:Resolution><tt:Width>{2}</tt:Width>"
                                             "<tt:Height>{3}</tt:Height></tt:Resolution><tt:Quality>4</tt:Quality>"
                                             "</tt:VideoEncoderConfiguration>",
                                             p.token, p.encoding, p.width, p.height);
        // The Bounds are the same for each profile, a 640x360 one included, so the stream size can
        // be read only from the encoder part. For source VS1 the configuration token is CVS1 and
        // the SourceToken is VS1, which makes a mix-up of the two visible.
        ps += fmt::format(
            "<trt:Profiles token=\"{0}\" fixed=\"true\"><tt:Name>{0}</tt:Name>"
            "<tt:VideoSourceConfiguration token=\"C{1}\"><tt:Name>C{1}</tt:Name><tt:UseCount>2</tt:UseCount>"
            "<tt:SourceToken>{1}</tt:SourceToken><tt:Bounds x=\"0\" y=\"0\" width=\"2560\" height=\"1440\"/>"
            "</tt:VideoSourceConfiguration>{2}</trt:Profiles>",
            p.token, p.source, enc);
      }
      return fmt::format("{}<trt:GetProfilesResponse>{}</trt:GetProfilesResponse>{}", kEnvOpen, ps, kEnvClose);
    }
    if (op == "GetStreamUri") {
      std::string token = child(bodyEl, "ProfileToken").text().get();
      if (opt.failingStreamTokens.count(token)) {
        status = 500;
        return fault("ter:InvalidArgVal", "stream unavailable");
      }
      std::string uri = opt.streamURI;
      // Replaces the first "{token}", 7 characters long, so that "Streaming/{token}" becomes
      // "Streaming/Profile_101". A URI without the placeholder is sent unchanged, the same for
      // each profile. The token is not looked up in the profile table.
      if (auto at = uri.find("{token}"); at != std::string::npos) uri.replace(at, 7, token);
      return fmt::format(
          "{}<trt:GetStreamUriResponse><trt:MediaUri><tt:Uri>{}</tt:Uri><tt:InvalidAfterConnect>false"
          "</tt:InvalidAfterConnect><tt:Timeout>PT0S</tt:Timeout></trt:MediaUri></trt:GetStreamUriResponse>{}",
          kEnvOpen, uri, kEnvClose);
    }
    if (op == "GetServices") {
      auto service = [](const char* ns, const std::string& xaddr) {
        return fmt::format("<tds:Service><tds:Namespace>{}</tds:Namespace><tds:XAddr>{}</tds:XAddr><tds:Version>"
                           "<tt:Major>2</tt:Major><tt:Minor>60</tt:Minor></tds:Version></tds:Service>",
                           ns, xaddr);
      };
      // The device service is listed whatever the options say. Its address is fixed text and not
      // xaddr(), so it does not follow the port this server listens on.
      std::string list = service("http://www.onvif.org/ver10/device/wsdl", "http://10.1.1.5:8999/onvif/device_service");
      if (opt.media1 && !opt.mediaXAddr.empty()) list += service(kMedia1NS, opt.mediaXAddr);
      if (opt.media2) list += service(kMedia2NS, opt.media2XAddr);
      return fmt::format("{}<tds:GetServicesResponse>{}</tds:GetServicesResponse>{}", kEnvOpen, list, kEnvClose);
    }
    if (op == "Media2.GetProfiles") {
      // Without a Type the profiles come without their configurations.
      bool all = false;
      // Type may occur more than once; a single "All" among them is enough. With only other values
      // the profiles are sent as bare names and tokens.
      for (auto t = bodyEl.first_child(); t; t = t.next_sibling())
        if (localName(t.name()) == "Type" && std::string(t.text().get()) == "All") all = true;
      std::string ps;
      for (const auto& p : opt.profiles) {
        std::string conf;
        if (all) {
          // Unlike the older GetProfiles, this does not consult h265WithoutMedia1Encoder, so an
          // H265 profile hidden there shows its codec and size here.
          std::string enc = p.width == 0 ? ""
                                         : fmt::format(
                                               "<tr2:VideoEncoder token=\"E{0}\" GovLength=\"50\" Profile=\"Main\">"
                                               "<tt:Name>E{0}</tt:Name><tt:UseCount>1</tt:UseCount>"
                                               "<tt:Encoding>{1}</tt:Encoding><tt:Resolution><tt:Width>{2}</tt:Width>"
                                               "<tt:Height>{3}</tt:Height></tt:Resolution><tt:Quality>4</tt:Quality>"
                                               "</tr2:VideoEncoder>",
                                               p.token, p.encoding, p.width, p.height);
          conf = fmt::format(
              "<tr2:Configurations><tr2:VideoSource token=\"C{0}\"><tt:Name>C{0}</tt:Name><tt:UseCount>2</tt:UseCount>"
              "<tt:SourceToken>{0}</tt:SourceToken><tt:Bounds x=\"0\" y=\"0\" width=\"2560\" height=\"1440\"/>"
              "</tr2:VideoSource>{1}</tr2:Configurations>",
              p.source, enc);
        }
        ps += fmt::format("<tr2:Profiles token=\"{0}\" fixed=\"true\"><tr2:Name>{0}</tr2:Name>{1}</tr2:Profiles>",
                          p.token, conf);
      }
      return fmt::format("{}<tr2:GetProfilesResponse>{}</tr2:GetProfilesResponse>{}", kEnvOpen, ps, kEnvClose);
    }
    if (op == "Media2.GetStreamUri") {
      std::string token = child(bodyEl, "ProfileToken").text().get();
      std::string protocol = child(bodyEl, "Protocol").text().get();
      // A missing Protocol element reads as an empty string through the null node and gets the
      // same fault as a failing token, here with status 400 where the older service uses 500.
      if (opt.failingStreamTokens.count(token) || protocol.empty()) {
        status = 400;
        return fault("ter:InvalidArgVal", "stream unavailable");
      }
      std::string uri = opt.streamURI;
      if (auto at = uri.find("{token}"); at != std::string::npos) uri.replace(at, 7, token);
      return fmt::format("{}<tr2:GetStreamUriResponse><tr2:Uri>{}</tr2:Uri></tr2:GetStreamUriResponse>{}", kEnvOpen,
                         uri, kEnvClose);
    }
    // Reached by any name not matched above, including an empty one and a "Media2." name without a
    // branch of its own.
    status = 400;
    return fault("ter:ActionNotSupported", "not supported");
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    if (opt.replyDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(opt.replyDelayMs));
    Request rec;
    rec.path = req.path;
    rec.contentType = req.get_header_value("Content-Type");
    rec.body = req.body;
    // Checked before the body is parsed, so the log has the result for an empty or broken body as
    // well.
    rec.httpDigest = checkDigest(req);
    pugi::xml_document doc;
    std::string out;
    int status = 200;
    bool askDigest = false;
    if (!doc.load_buffer(req.body.data(), req.body.size())) {
      // curl asks for the Digest challenge with an empty body first.
      askDigest = opt.digestOnly && !rec.httpDigest;
      status = askDigest ? 401 : 400;
      out = askDigest ? "unauthorized" : fault("ter:WellFormed", "bad request");
    } else {
      auto env = doc.document_element();
      auto bodyEl = child(env, "Body").first_child();
      std::string ns = namespaceOf(bodyEl);
      rec.operation = std::string(localName(bodyEl.name()));
      if (ns == kMedia2NS) rec.operation = "Media2." + rec.operation;
      bool secured = false;
      bool needAuth = rec.operation != "GetSystemDateAndTime" && !opt.openOperations.count(rec.operation);
      // Called even when the operation needs no credentials, because it also fills `secured` for
      // the log.
      bool tokenOK = checkAuth(env, secured);
      // With digestOnly the UsernameToken does not count, however correct it is; only the HTTP
      // Digest answer does.
      rec.accepted = !needAuth || (opt.digestOnly ? rec.httpDigest : tokenOK);
      rec.secured = secured;
      bool supported = (ns != kMedia1NS || opt.media1) && (ns != kMedia2NS || opt.media2);
      // The order of these branches decides what a client sees: a service switched off is reported
      // even to a client with a wrong password, and a forced failure shows only after the
      // credentials have passed.
      if (!supported) {
        status = 400;
        out = fault("ter:ActionNotSupported", "not supported");
      } else if (!rec.accepted) {
        if (opt.digestOnly || opt.authBy401) {
          // The challenge header goes out only with digestOnly. authBy401 alone gives a bare 401
          // that names no scheme to answer with.
          askDigest = opt.digestOnly;
          status = 401;
          out = "unauthorized";
        } else if (opt.gsoapFaults) {
          status = 400;
          out = fault("wsse:FailedAuthentication", "The security token could not be authenticated or authorized");
        } else {
          status = 400;
          out = fault("ter:NotAuthorized", "Sender not Authorized");
        }
      } else if (rec.operation == opt.failOperation) {
        status = opt.failStatus;
        out = fault("ter:Action", "internal error");
      } else {
        out = answer(rec.operation, bodyEl, status);
      }
    }
    {
      // The request is logged before the response is handed back, so a test that has its reply
      // finds the request in requests(). The lock covers only this step, which keeps replyDelayMs
      // from holding up readers of the log.
      std::lock_guard lock(mu);
      log.push_back(std::move(rec));
    }
    res.status = status;
    if (askDigest) res.set_header("WWW-Authenticate", challenge());
    res.set_content(out, "application/soap+xml; charset=utf-8");
  }
};

ONVIFDevice::ONVIFDevice(ONVIFDeviceOptions opt, const std::string& host, int port)
    : impl_(std::make_unique<Impl>()), host_(host) {
  // The options must be in place before the server is made and started, since the handlers read
  // them without a lock.
  impl_->opt = std::move(opt);
  if (!impl_->opt.certFile.empty()) {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
    impl_->server = std::make_unique<httplib::SSLServer>(impl_->opt.certFile.c_str(), impl_->opt.keyFile.c_str());
    scheme_ = "https";
#else
    port_ = -1;  // no https server in this build's test library
    return;
#endif
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  auto& server = *impl_->server;
  // Leaves port_ at 0, so ok() is false. For HTTPS this is what happens when the certificate or
  // key cannot be loaded.
  if (!server.is_valid()) return;
  // Any path is accepted; the one used is kept in Request::path for the test to check.
  server.Post(".*", [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); });
  if (port == 0) {
    // Binding happens here, in the calling thread, because on Linux a network namespace belongs to
    // a thread. The new thread only listens on the socket that is already bound.
    port_ = server.bind_to_any_port(host);
  } else {
    port_ = server.bind_to_port(host, port) ? port : -1;
  }
  if (port_ > 0) {
    thread_ = std::thread([this] { impl_->server->listen_after_bind(); });
    // stop() only reaches a server that runs: wait for it.
    for (int i = 0; i < 5000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

ONVIFDevice::~ONVIFDevice() {
  // stop() makes listen_after_bind return, and only then can the join finish. The thread has to be
  // gone before impl_ is destroyed, as it uses the server in it. There is no server when HTTPS was
  // asked for but is not built in.
  if (impl_->server) impl_->server->stop();
  if (thread_.joinable()) thread_.join();
}

std::string ONVIFDevice::xaddr() const {
  return fmt::format("{}://{}:{}/onvif/device_service", scheme_, host_, port_);
}

std::vector<ONVIFDevice::Request> ONVIFDevice::requests() const {
  // Returns a copy, so the caller can walk it while further requests are being logged.
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::vector<std::string> ONVIFDevice::operations() const {
  std::vector<std::string> ops;
  // requests() takes the lock itself, so `mu` must not be held here: a std::mutex cannot be locked
  // twice by one thread.
  for (const auto& r : requests()) ops.push_back(r.operation);
  return ops;
}

}  // namespace nbtest
