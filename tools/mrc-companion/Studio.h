// mrc-companion studio: a calibration page served to a browser. The page
// (studio/index.html, studio.css, studio.js, built into the program) shows
// the headset's locator picture live and turns clicks, drags, arrow keys,
// sliders and buttons into the commands its profile names, starting from
// the calibration the headset reports (the profile's values where it reports
// none); the HTTP server (cpp-httplib) checks every value before a command
// goes out through the HeadsetLink.
//
// Safety: it listens on 127.0.0.1 unless told otherwise. Every request must
// name this server in its Host header (a name of another site that resolves
// here, as in DNS rebinding, is refused), and a request that changes
// anything must come from the page itself: its Origin is this server's,
// and it carries JSON.
//
// Threads: RunStudio runs on the main thread until SIGINT or SIGTERM (a
// thread of its own waits for them); requests are served on the HTTP
// server's pool of threads; the HeadsetLink has its worker.
#pragma once

#include <string>

namespace studio {

struct StudioOptions {
  std::string headsetHost = "127.0.0.1";
  int headsetPort = 9292;
  int timeoutMs = 5000;
  std::string listen = "127.0.0.1:9280";
  std::string profilePath;  // "" for the built-in headset simulator's profile
};

// "ADDR:PORT" with ADDR an IPv4 address, an IPv6 address in brackets or
// "localhost", PORT 0 to 65535 (0: a free one). "" when good, else why not.
std::string ParseListen(const std::string& text, std::string* host, int* port);

// Serves until a signal stops it; returns the exit status.
int RunStudio(const StudioOptions& options);

}  // namespace studio
