// The studio's side of the headset: one worker thread that talks to its MRC
// service. While a page is watching it fetches the locator picture and the
// page state several times a second; commands go out between fetches, in the
// order they came. Each cycle opens a connection and closes it again, so the
// service (which may serve only one companion at a time) is free in between
// for a command-line companion, and a headset that went away is found again
// by the next cycle on its own. Each cycle also reads the calibration the
// headset holds, once the commands sent before have had time to run there
// (and, where the headset counts them, only when none wait there still);
// a headset whose service predates that call is asked again only after it
// was out of reach (it may have been updated meanwhile).
//
// Threads: the constructor and destructor run on the owner's thread (the
// destructor stops and joins the worker); Status, Picture, Watch and Send are
// called from any thread (the HTTP server's); the worker is the only thread
// that touches the connection.
// Ownership: the link owns its worker and every connection; pictures are
// shared read-only with whoever holds one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "CompanionClient.h"
#include "MrcService.h"

namespace studio {

struct LinkOptions {
  std::string host = "127.0.0.1";
  int port = 9292;
  int timeoutMs = 5000;
  std::chrono::milliseconds pollPeriod{200};    // while reachable and watched
  std::chrono::milliseconds retryPeriod{1000};  // while unreachable
  std::chrono::milliseconds watchFor{5000};     // a page counts as watching this long after it asked
  // The calibration is read only this long after the last command went out:
  // the reply to a command comes before the headset's main thread runs it.
  std::chrono::milliseconds settleFor{400};
};

// A locator picture that decoded whole.
struct Picture {
  uint64_t seq = 0;  // 1 for the first picture, one more for each that differs
  std::string png;
  int width = 0, height = 0;                // of the PNG
  int textureWidth = 0, textureHeight = 0;  // the locator texture the reply names
  std::chrono::steady_clock::time_point fetched;
};

struct LinkStatus {
  std::string address;
  bool known = false;  // a cycle has run
  bool reachable = false;
  std::string problem;  // the last cycle's failure, or a note on the picture
  bool hasPageState = false;
  int32_t pageState = 0;
  uint64_t cycles = 0;    // cycles that reached the headset
  uint64_t pictures = 0;  // new pictures taken in
  std::shared_ptr<const Picture> picture;
  std::chrono::steady_clock::time_point pictureSeen;  // the headset last served this picture
  // The calibration the headset reported last (GetCalibration), read in a
  // cycle that had sent nothing before it, settleFor after the last command,
  // with no command waiting on the headset.
  bool hasCalibration = false;
  message::Calibration calibration;
  std::chrono::steady_clock::time_point calibrationRead;
  uint64_t calibrationAfter = 0;        // commands sent before it was read
  bool calibrationUnsupported = false;  // the headset's service has no GetCalibration
  uint64_t sent = 0;                    // commands sent so far
};

class HeadsetLink {
 public:
  explicit HeadsetLink(LinkOptions options);
  ~HeadsetLink();
  HeadsetLink(const HeadsetLink&) = delete;
  HeadsetLink& operator=(const HeadsetLink&) = delete;

  // A page is looking: keep fetching for the next `watchFor`.
  void Watch();
  LinkStatus Status() const;
  std::string Address() const { return address_; }
  // Sends one command in the next cycle and waits for its outcome (a
  // Failure of kind kNone when the service took it).
  companion::Failure Send(const message::CommandData& data);
  // The same command as a move by `move`'s values from what the headset
  // holds when it runs (SendMove), so that what another companion moved
  // meanwhile stays moved; `data` goes out instead where the headset cannot
  // take moves (its service predates them, or it holds no shift to move
  // from).
  companion::Failure Send(const message::CommandData& data, const message::CommandData& move);

 private:
  struct Pending {
    message::CommandData data;
    bool hasMove = false;
    message::CommandData move;
    std::promise<companion::Failure> done;
  };
  void Run();
  // Queues a send and waits for its outcome.
  companion::Failure Wait(const std::shared_ptr<Pending>& pending);
  // One cycle on a fresh connection; false when the headset was not reached.
  bool Cycle(bool fetch);

  const LinkOptions options_;
  const std::string address_;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  bool stop_ = false;
  std::deque<std::shared_ptr<Pending>> pending_;
  std::chrono::steady_clock::time_point watchedUntil_;
  std::chrono::steady_clock::time_point lastSent_;
  LinkStatus status_;
  bool movesUnsupported_ = false;  // worker only: the headset answered SendMove as unknown

  std::thread worker_;  // last: starts after everything above is ready
};

}  // namespace studio
