#include "Studio.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <json/json.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "CompanionClient.h"
#include "HeadsetLink.h"
#include "StudioAssets.h"
#include "StudioProfile.h"
#include "StudioServer.h"

namespace studio {

namespace {

using Clock = std::chrono::steady_clock;

std::string Lower(std::string text) {
  // The lambda takes an unsigned char because tolower is undefined for negative values, which a
  // plain char above 0x7f can be.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool IsIPv4(const std::string& text) {
  // inet_pton takes the full dotted form and nothing else: a name or a short form such as "127.1"
  // gives 0, not 1.
  in_addr a{};
  return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool IsIPv6(const std::string& text) {
  in6_addr a{};
  return inet_pton(AF_INET6, text.c_str(), &a) == 1;
}

bool IsLoopback(const std::string& host) {
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  return inet_pton(AF_INET6, host.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

bool IsWildcard(const std::string& host) { return host == "0.0.0.0" || host == "::"; }

// Splits "host:port" or "[v6]:port" (port optional when `defaultPort` >= 0).
bool SplitHostPort(const std::string& text, int defaultPort, std::string* host, int* port) {
  std::string rest;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    // For "[::1]:9292" the bracket closes at index 4, which gives the host "::1" and the rest
    // ":9292".
    if (close == std::string::npos) return false;
    *host = text.substr(1, close - 1);
    if (!IsIPv6(*host)) return false;
    rest = text.substr(close + 1);
  } else {
    // Without a colon substr(0, npos) takes the whole text as the host. For "::1:80" the last
    // colon leaves "::1" as the host, which the test below turns down.
    const size_t colon = text.rfind(':');
    *host = text.substr(0, colon);
    rest = colon == std::string::npos ? "" : text.substr(colon);
    if (host->find(':') != std::string::npos) return false;  // an IPv6 address needs brackets
  }
  if (rest.empty()) {
    if (defaultPort < 0) return false;
    *port = defaultPort;
    return !host->empty();
  }
  // A colon and one to five digits: the value is at most 99999, so the sum below cannot overflow
  // before the range test. Port 0 passes, and RunStudio takes it as a request for any free port.
  if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6) return false;
  int value = 0;
  for (size_t i = 1; i < rest.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(rest[i]))) return false;
    value = value * 10 + (rest[i] - '0');
  }
  if (value > 65535) return false;
  *port = value;
  return !host->empty();
}

std::string Bracketed(const std::string& host) { return IsIPv6(host) ? "[" + host + "]" : host; }

std::string WriteJson(const Json::Value& value) {
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  // 17 significant digits bring a double back to the same value when it is read again.
  writer["precision"] = 17;
  return Json::writeString(writer, value);
}

void Reply(httplib::Response& res, int status, const Json::Value& body) {
  res.status = status;
  res.set_content(WriteJson(body), "application/json");
}

void ReplyError(httplib::Response& res, int status, const std::string& message) {
  Json::Value body;
  body["error"] = message;
  Reply(res, status, body);
}

std::string ClockTime() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // The _r form, since the server's threads may ask for the time at once and localtime shares one
  // buffer.
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof(text), "%H:%M:%S", &local);
  return text;
}

// Which requests are this server's: Host must name it (by an address, or
// localhost), and what changes anything must come from its own page.
class RequestGate {
 public:
  RequestGate(std::string listenHost, int port) : listenHost_(std::move(listenHost)), port_(port) {}

  // "" when the request may go on, else why it is refused.
  std::string Check(const httplib::Request& req, bool changes) const {
    const std::string hostHeader = req.get_header_value("Host");
    if (!HostIsOurs(hostHeader)) return "the Host \"" + hostHeader + "\" is not this studio";
    const bool hasOrigin = req.has_header("Origin");
    const std::string origin = Lower(req.get_header_value("Origin"));
    if (hasOrigin && origin != "http://" + Lower(hostHeader)) {
      return "the Origin \"" + origin + "\" is not this studio's page";
    }
    // Fetch metadata: another site's page (an <img> of the picture, say)
    // reads nothing either; a browser that sends none is judged by the rest.
    const std::string site = req.get_header_value("Sec-Fetch-Site");
    // "none" is what a browser sends when the user opens the address directly, so it may read. The
    // stricter test for changes below does not let it through.
    if (!changes && req.has_header("Sec-Fetch-Site") && site != "same-origin" && site != "none") {
      return "only the studio's own page may read it (Sec-Fetch-Site " + site + ")";
    }
    if (!changes) return "";
    if (!hasOrigin) return "a request that changes something must come from the studio's page (no Origin)";
    if (req.has_header("Sec-Fetch-Site") && req.get_header_value("Sec-Fetch-Site") != "same-origin") {
      return "a request that changes something must come from the studio's page (Sec-Fetch-Site " +
             req.get_header_value("Sec-Fetch-Site") + ")";
    }
    const std::string type = Lower(req.get_header_value("Content-Type"));
    // A test of the prefix, so "application/json; charset=utf-8" passes. A plain HTML form cannot
    // send this type.
    if (type.rfind("application/json", 0) != 0) return "a request that changes something carries JSON";
    return "";
  }

 private:
  bool HostIsOurs(const std::string& header) const {
    std::string host;
    int port = 0;
    // Port 80 is the default because browsers leave it out of Host for http. Any other port must
    // be named and be the one bound.
    if (!SplitHostPort(Lower(header), 80, &host, &port) || port != port_) return false;
    if (host == "localhost") return true;
    // Served on every address: any address of this machine, never a name
    // (a name could be anyone's that resolves here).
    if (IsWildcard(listenHost_)) return IsIPv4(host) || IsIPv6(host);
    if (host == listenHost_) return true;
    // With a loopback listen address, other loopback spellings are accepted too, such as "[::1]"
    // while listening on 127.0.0.1.
    return IsLoopback(listenHost_) && IsLoopback(host);
  }

  const std::string listenHost_;
  const int port_;
};

// One delivery as the history keeps it, failed ones included. The number n stays 0 until Deliver
// has the outcome.
struct Entry {
  uint64_t n = 0;
  double at = 0;  // seconds since the studio started
  std::string clock;
  std::string action;
  bool undo = false;
  Values values;
  message::CommandData data;
  bool ok = false;
  std::string message;
};

Json::Value Array(std::initializer_list<double> values) {
  Json::Value out(Json::arrayValue);
  for (const double v : values) out.append(v);
  return out;
}

// What was sent, the values each action has now, where they come from (the
// headset's report, what was sent since, or the profile's start where the
// headset reports nothing), and what undo goes back to.
class Studio {
 public:
  // Keeps references, so the profile and the link must outlive it. The three actions start from
  // the profile's values where it defines them, until a report or a send replaces those.
  Studio(const StudioProfile& profile, HeadsetLink& link) : profile_(profile), link_(link) {
    for (const char* name : {"shift", "lens", "pose"}) {
      if (const ProfileAction* a = profile_.Find(name)) {
        if (!a->values.empty()) {
          current_[name] = profile_.Start(*a);
          source_[name] = "profile";
        }
      }
    }
  }

  Json::Value Status() {
    // Asking for the status is what counts as watching: while the page keeps asking, the link
    // keeps fetching, and when it stops the fetches end after watchFor.
    link_.Watch();
    const LinkStatus s = link_.Status();
    Json::Value out;
    Json::Value& headset = out["headset"];
    headset["address"] = s.address;
    headset["known"] = s.known;
    headset["reachable"] = s.reachable;
    headset["problem"] = s.problem;
    headset["cycles"] = Json::UInt64(s.cycles);
    out["pageState"] = s.hasPageState ? Json::Value(s.pageState) : Json::Value();
    if (s.picture) {
      Json::Value& p = out["picture"];
      p["seq"] = Json::UInt64(s.picture->seq);
      p["width"] = s.picture->width;
      p["height"] = s.picture->height;
      p["texture"].append(s.picture->textureWidth);
      p["texture"].append(s.picture->textureHeight);
      p["bytes"] = Json::UInt64(s.picture->png.size());
      // Counted from pictureSeen and not from when this picture was first fetched, so a still
      // scene that the headset keeps serving does not look stale.
      p["age"] = std::chrono::duration<double>(Clock::now() - s.pictureSeen).count();
    } else {
      out["picture"] = Json::Value();
    }
    out["pictures"] = Json::UInt64(s.pictures);
    out["refused"] = Json::UInt64(refused_.load());
    out["calibration"] = CalibrationJson(s);
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Before the values are written out, so that the answer shows a report that has just arrived.
    Adopt(s);
    out["current"] = CurrentJson();
    out["source"] = Json::Value(Json::objectValue);
    for (const auto& [action, from] : source_) out["source"][action] = from;
    out["history"] = Json::Value(Json::arrayValue);
    // Newest first, while the deque holds them oldest first.
    for (auto it = history_.rbegin(); it != history_.rend(); ++it) out["history"].append(EntryJson(*it));
    if (undo_.empty()) {
      out["undo"] = Json::Value();
    } else {
      out["undo"]["action"] = undo_.back().action;
      out["undo"]["values"] = ValuesJson(undo_.back().before);
    }
    return out;
  }

  // POST /api/send {"action": ..., "values": {...}}
  void Send(const Json::Value& request, httplib::Response& res) {
    const std::string action = request.get("action", "").asString();
    const ProfileAction* def = request["action"].isString() ? profile_.Find(action) : nullptr;
    if (def == nullptr) return ReplyError(res, 400, "no action \"" + action + "\" in the profile");
    Values values;
    const Json::Value& given = request.isMember("values") ? request["values"] : Json::Value(Json::objectValue);
    const std::string problem = profile_.Check(*def, given, &values);
    if (!problem.empty()) return ReplyError(res, 400, problem);
    // One send at a time, so that "before" is what the headset had.
    std::lock_guard<std::mutex> sending(sendMutex_);
    const LinkStatus link = link_.Status();
    Values before;
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      Adopt(link);
      before = current_[action];
    }
    const Entry entry = Deliver(*def, values, before, false);
    if (entry.ok) {
      std::lock_guard<std::mutex> lock(stateMutex_);
      if (!def->sets.empty()) {
        // It changed other values too, and cannot be undone: what the undo
        // list holds no longer leads back to anything the headset had.
        for (const auto& [other, set] : def->sets) {
          for (const auto& [value, v] : set) current_[other][value] = v;
          source_[other] = "sent";
        }
        undo_.clear();
      } else if (!def->values.empty() && values != before) {
        // The same values again (a key at the end of a range) are nothing
        // to go back from.
        undo_.push_back({action, before});
        if (undo_.size() > kKeep) undo_.pop_front();
      }
    }
    Answer(entry, res);
  }

  // POST /api/undo: the values before the last change go out again.
  void Undo(httplib::Response& res) {
    std::lock_guard<std::mutex> sending(sendMutex_);
    Change last;
    Values now;
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      if (undo_.empty()) return ReplyError(res, 409, "nothing to undo");
      last = undo_.back();
      now = current_[last.action];
    }
    const Entry entry = Deliver(*profile_.Find(last.action), last.before, now, true);
    if (entry.ok) {
      std::lock_guard<std::mutex> lock(stateMutex_);
      undo_.pop_back();
    }
    Answer(entry, res);
  }

  // Called from the pre-routing handler on any server thread; the counter is atomic and needs no
  // mutex.
  void Refused() { ++refused_; }

 private:
  struct Change {
    std::string action;
    Values before;
  };
  // Limits both the history and the undo list; past it the oldest goes.
  static constexpr size_t kKeep = 100;

  // The command that moves the headset's own values from `from` to
  // `values`, where each of the action's values is one the headset adds a
  // move to (its shift, field of view or pitch, carried by the float it
  // reports it in); false for any other action.
  bool MoveFor(const ProfileAction& def, const Values& values, const Values& from, message::CommandData* move) const {
    if (def.values.empty()) return false;
    for (const ProfileValue& v : def.values) {
      const char* movable = "";
      switch (v.carriedBy) {
        case WireFloat::kOffsetX:
          movable = "shift.x";
          break;
        case WireFloat::kOffsetY:
          movable = "shift.y";
          break;
        case WireFloat::kFov:
          movable = "fov";
          break;
        case WireFloat::kPitch:
          movable = "pitch";
          break;
      }
      if (v.reported != movable || from.count(v.name) == 0) return false;
    }
    const message::CommandData to = profile_.Command(def, values);
    const message::CommandData at = profile_.Command(def, from);
    *move = to;
    move->offset.x = to.offset.x - at.offset.x;
    move->offset.y = to.offset.y - at.offset.y;
    move->camera.fov = to.camera.fov - at.camera.fov;
    move->camera.pitch = to.camera.pitch - at.camera.pitch;
    return true;
  }

  // Sends on the link and records the outcome; sendMutex_ is held. Values
  // the headset can move go as a move from `from` (what this page believes
  // the headset holds), so that another companion's moves since then are
  // kept rather than undone.
  Entry Deliver(const ProfileAction& def, const Values& values, const Values& from, bool undo) {
    Entry e;
    e.at = std::chrono::duration<double>(Clock::now() - started_).count();
    e.clock = ClockTime();
    e.action = def.name;
    e.undo = undo;
    e.values = values;
    e.data = profile_.Command(def, values);
    message::CommandData move;
    const companion::Failure failure =
        MoveFor(def, values, from, &move) ? link_.Send(e.data, move) : link_.Send(e.data);
    e.ok = !failure;
    e.message = failure.message;
    std::lock_guard<std::mutex> lock(stateMutex_);
    e.n = ++sent_;
    if (e.ok && !values.empty()) {
      current_[def.name] = values;
      source_[def.name] = "sent";
    }
    history_.push_back(e);
    if (history_.size() > kKeep) history_.pop_front();
    return e;
  }

  void Answer(const Entry& entry, httplib::Response& res) {
    Json::Value body;
    body["entry"] = EntryJson(entry);
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      body["current"] = CurrentJson();
    }
    if (!entry.ok) body["error"] = "not sent: " + entry.message;
    // 502 because the failure lies behind this server, at the headset. The entry and the current
    // values go along either way, so the page can update itself.
    Reply(res, entry.ok ? 200 : 502, body);
  }

  // Takes the headset's report as the values of each action whose values
  // the profile finds in it, once the report follows every command sent
  // (stateMutex_ is held). A value the report lacks (no shift yet) leaves
  // its action as it was.
  void Adopt(const LinkStatus& s) {
    if (!s.hasCalibration || s.calibrationAfter != s.sent) return;
    for (auto& [action, values] : current_) {
      const ProfileAction* def = profile_.Find(action);
      Values reported;
      for (const ProfileValue& v : def->values) {
        double value = 0;
        if (v.reported.empty() || !ReportedValue(s.calibration, v.reported, &value)) break;
        // Within float rounding of an end of the range (the headset's floats,
        // turned back into a shift) is that end.
        const double slack = 1e-6 * std::max({1.0, std::fabs(v.min), std::fabs(v.max)});
        if (value < v.min && value >= v.min - slack) value = v.min;
        if (value > v.max && value <= v.max + slack) value = v.max;
        reported[v.name] = value;
      }
      if (reported.size() != def->values.size()) continue;
      // The headset holds floats: a report within their rounding of what
      // was asked for is that, so undo goes back to the values as asked
      // whether or not the report came in first.
      bool same = values.size() == reported.size();
      for (const ProfileValue& v : def->values) {
        const auto it = values.find(v.name);
        const double slack = 1e-6 * std::max({1.0, std::fabs(v.min), std::fabs(v.max)});
        same = same && it != values.end() && std::fabs(it->second - reported[v.name]) <= slack;
      }
      if (!same) values = reported;
      source_[action] = "headset";
    }
  }

  static Json::Value CalibrationJson(const LinkStatus& s) {
    Json::Value out;
    out["unsupported"] = s.calibrationUnsupported;
    // The same test as in Adopt: the page can tell a report that covers the last command from an
    // older one, which is still shown.
    out["settled"] = s.hasCalibration && s.calibrationAfter == s.sent;
    if (!s.hasCalibration) {
      out["reported"] = Json::Value();
      return out;
    }
    const message::Calibration& c = s.calibration;
    Json::Value& r = out["reported"];
    r["position"] = Array({c.position.x, c.position.y, c.position.z});
    r["rotation"] = Array({c.rotation.x, c.rotation.y, c.rotation.z, c.rotation.w});
    r["offset"] = Array({c.offset.x, c.offset.y, c.offset.z});
    r["fov"] = c.fov;
    r["pitch"] = c.pitch;
    r["yaw"] = c.yaw;
    r["renderSize"] = Array({double(c.width), double(c.height)});
    // Thrift's __isset tells whether the field was in the reply. Without it the page gets null and
    // not a shift of zeros that nobody reported.
    r["shift"] = c.__isset.shift ? Array({c.shift.x, c.shift.y}) : Json::Value();
    out["age"] = std::chrono::duration<double>(Clock::now() - s.calibrationRead).count();
    return out;
  }

  static Json::Value ValuesJson(const Values& values) {
    Json::Value out(Json::objectValue);
    for (const auto& [name, v] : values) out[name] = v;
    return out;
  }

  Json::Value CurrentJson() const {
    Json::Value out(Json::objectValue);
    for (const auto& [action, values] : current_) out[action] = ValuesJson(values);
    return out;
  }

  static Json::Value EntryJson(const Entry& e) {
    Json::Value out;
    out["n"] = Json::UInt64(e.n);
    out["at"] = e.at;
    out["clock"] = e.clock;
    out["action"] = e.action;
    out["undo"] = e.undo;
    out["values"] = ValuesJson(e.values);
    out["code"] = e.data.id;
    out["floats"]["offset.x"] = e.data.offset.x;
    out["floats"]["offset.y"] = e.data.offset.y;
    out["floats"]["camera.fov"] = e.data.camera.fov;
    out["floats"]["camera.pitch"] = e.data.camera.pitch;
    out["ok"] = e.ok;
    out["message"] = e.message;
    return out;
  }

  // Both belong to RunStudio, which creates them before the Studio and so destroys them after it.
  const StudioProfile& profile_;
  HeadsetLink& link_;
  const Clock::time_point started_ = Clock::now();
  std::atomic<uint64_t> refused_{0};

  std::mutex sendMutex_;   // held for one whole send: sends and their records in order
  std::mutex stateMutex_;  // guards the members below (taken after sendMutex_)
  uint64_t sent_ = 0;
  std::map<std::string, Values> current_;
  std::map<std::string, std::string> source_;  // of current_: "headset", "sent" or "profile"
  std::deque<Change> undo_;
  std::deque<Entry> history_;
};

bool ReadWholeFile(const std::string& path, std::string* out) {
  // The "e" opens the file close-on-exec, and the deleter closes it on every return.
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rbe"), &std::fclose);
  if (!file) return false;
  out->clear();
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof(buffer), file.get())) > 0;) out->append(buffer, n);
  // fread gives 0 at the end and on an error alike; ferror tells them apart. A directory, for one,
  // can be opened for reading but fails here.
  return std::ferror(file.get()) == 0;
}

bool ParseBody(const httplib::Request& req, Json::Value* out, std::string* error) {
  Json::CharReaderBuilder builder;
  // Strict mode turns down comments, repeated keys and anything after the value.
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  // An empty body is read as an empty object. The conditional makes a copy, and the reference
  // keeps it alive while it is parsed.
  const std::string& body = req.body.empty() ? std::string("{}") : req.body;
  if (!reader->parse(body.data(), body.data() + body.size(), out, error) || !out->isObject()) {
    *error = "the request is not a JSON object";
    return false;
  }
  return true;
}

}  // namespace

std::string ParseListen(const std::string& text, std::string* host, int* port) {
  const std::string wrong =
      "--listen needs ADDR:PORT (an IPv4 address, [an IPv6 address] or localhost), not \"" + text + "\"";
  // The -1 makes the port mandatory, unlike in a Host header.
  if (!SplitHostPort(text, -1, host, port)) return wrong;
  // Turned into an address before the check below, which refuses names. IsLoopback, which knows
  // addresses alone, then recognises it as well.
  if (*host == "localhost") *host = "127.0.0.1";
  if (!IsIPv4(*host) && !IsIPv6(*host)) return wrong;
  return "";
}

int RunStudio(const StudioOptions& options) {
  std::string listenHost;
  int listenPort = 0;
  std::string error = ParseListen(options.listen, &listenHost, &listenPort);
  if (!error.empty()) {
    std::fprintf(stderr, "mrc-companion: %s (see mrc-companion --help)\n", error.c_str());
    return 2;
  }
  StudioProfile profile;
  std::string profileText = StudioProfile::DefaultText();
  const std::string profileName = options.profilePath.empty() ? "built in" : options.profilePath;
  if (!options.profilePath.empty() && !ReadWholeFile(options.profilePath, &profileText)) {
    std::fprintf(stderr, "mrc-companion: cannot read the profile %s\n", options.profilePath.c_str());
    return 1;
  }
  if (!profile.Parse(profileText, &error)) {
    std::fprintf(stderr, "mrc-companion: the profile %s is not usable: %s\n", profileName.c_str(), error.c_str());
    return 1;
  }

  // Signals go to a thread of their own (every thread started from here on
  // inherits the mask), which stops the server.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  LinkOptions linkOptions;
  linkOptions.host = options.headsetHost;
  linkOptions.port = options.headsetPort;
  linkOptions.timeoutMs = options.timeoutMs;
  HeadsetLink link(linkOptions);
  Studio studio(profile, link);

  StudioServer server(16 * 1024);
  // Enough threads for a browser's parallel connections (each held for its
  // keep-alive) and a few pages at once.
  server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  server.set_keep_alive_timeout(2);
  server.set_default_headers({
      {"Content-Security-Policy",
       "default-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
      {"X-Frame-Options", "DENY"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Cache-Control", "no-store"},
      {"Cross-Origin-Resource-Policy", "same-origin"},
  });
  // The library's own options add SO_REUSEPORT, which would let a second
  // studio share the port (and half of the requests) instead of failing.
  // The library opens it without close-on-exec.
  server.set_socket_options([](int sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
  });
  errno = 0;
  const int port = listenPort == 0 ? server.bind_to_any_port(listenHost) : listenPort;
  if (port <= 0 || (listenPort != 0 && !server.bind_to_port(listenHost, listenPort))) {
    std::fprintf(stderr, "mrc-companion: cannot listen on %s: %s\n", options.listen.c_str(),
                 errno != 0 ? std::strerror(errno) : "the address is not available");
    return 1;
  }
  const RequestGate gate(listenHost, port);
  server.set_pre_routing_handler([&gate, &studio, &server](const httplib::Request& req, httplib::Response& res) {
    // Before any of the body is read: one of no stated length, or a longer
    // one than any of ours, is never taken in.
    int status = 0;
    const std::string tooLong = server.BodyRefusal(req, &status);
    if (!tooLong.empty()) {
      studio.Refused();
      std::fprintf(stderr, "mrc-companion studio: refused %s %s: %s\n", companion::Printable(req.method).c_str(),
                   companion::Printable(req.path).c_str(), tooLong.c_str());
      ReplyError(res, status, "refused: " + tooLong);
      StudioServer::CloseAfterReply();
      return httplib::Server::HandlerResponse::Handled;
    }
    const bool changes = req.method != "GET" && req.method != "HEAD";
    const std::string refusal = gate.Check(req, changes);
    if (refusal.empty()) return httplib::Server::HandlerResponse::Unhandled;
    // Its body, unread, is no next request.
    StudioServer::CloseAfterReply();
    studio.Refused();
    // What a request carries is anyone's text: never raw to the terminal.
    std::fprintf(stderr, "mrc-companion studio: refused %s %s: %s\n", companion::Printable(req.method).c_str(),
                 companion::Printable(req.path).c_str(), companion::Printable(refusal).c_str());
    ReplyError(res, 403, "refused: " + refusal);
    return httplib::Server::HandlerResponse::Handled;
  });
  auto serveAsset = [](const std::string& path) {
    return [path](const httplib::Request&, httplib::Response& res) {
      const Asset* asset = FindAsset(path);
      if (asset == nullptr) return ReplyError(res, 404, "no such page");
      res.set_content(reinterpret_cast<const char*>(asset->data), asset->size, asset->type);
    };
  };
  server.Get("/", serveAsset("/index.html"));
  server.Get("/index.html", serveAsset("/index.html"));
  server.Get("/studio.css", serveAsset("/studio.css"));
  server.Get("/studio.js", serveAsset("/studio.js"));
  server.Get("/favicon.svg", serveAsset("/favicon.svg"));
  server.Get("/favicon.ico", serveAsset("/favicon.svg"));  // asked for by browsers that ignore the page's link
  server.Get("/api/profile",
             [&profile](const httplib::Request&, httplib::Response& res) { Reply(res, 200, profile.ToJson()); });
  server.Get("/api/status",
             [&studio](const httplib::Request&, httplib::Response& res) { Reply(res, 200, studio.Status()); });
  server.Get("/api/picture", [&link](const httplib::Request&, httplib::Response& res) {
    link.Watch();
    const std::shared_ptr<const Picture> picture = link.Status().picture;
    if (!picture) return ReplyError(res, 404, "no picture yet");
    res.set_header("X-Picture-Seq", std::to_string(picture->seq));
    res.set_content(picture->png, "image/png");
  });
  server.Post("/api/send", [&studio](const httplib::Request& req, httplib::Response& res) {
    Json::Value request;
    std::string problem;
    if (!ParseBody(req, &request, &problem)) return ReplyError(res, 400, problem);
    studio.Send(request, res);
  });
  server.Post("/api/undo", [&studio](const httplib::Request&, httplib::Response& res) { studio.Undo(res); });
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) ReplyError(res, res.status, res.status == 404 ? "no such page" : "refused");
  });
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    ReplyError(res, 500, "the studio failed on this request");
  });

  const std::string url =
      "http://" + Bracketed(IsWildcard(listenHost) ? "127.0.0.1" : listenHost) + ":" + std::to_string(port) + "/";
  if (!IsLoopback(listenHost)) {
    std::printf(
        "mrc-companion studio: warning: listening on %s:%d: anyone who can reach this machine on the network can "
        "open the page and move the camera\n",
        Bracketed(listenHost).c_str(), port);
  }
  std::printf("mrc-companion studio: open %s in a browser (headset %s, profile %s: %s); Ctrl-C ends\n", url.c_str(),
              link.Address().c_str(), profileName.c_str(), profile.name().c_str());
  std::fflush(stdout);

  std::atomic<bool> done{false};
  std::thread waiter([&server, &done, &signals] {
    const timespec tick{0, 200 * 1000 * 1000};
    while (!done) {
      if (sigtimedwait(&signals, nullptr, &tick) > 0) {
        server.stop();
        return;
      }
    }
  });
  const bool served = server.listen_after_bind();
  done = true;
  waiter.join();
  std::printf("mrc-companion studio: stopped\n");
  std::fflush(stdout);
  return served ? 0 : 1;
}

}  // namespace studio
