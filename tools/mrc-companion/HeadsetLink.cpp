/*
 * Runs a worker thread that alternates between sleeping and short-lived connections to the
 * headset. Callers leave commands in a locked queue and block on a promise; the worker drains the
 * queue, fetches picture, page state and calibration when a page has watched recently, and
 * publishes the outcome into one status that readers copy. The mutex is held for the queue and the
 * status but not across network calls, so a slow headset doesn't block readers of the status.
 */
#include "HeadsetLink.h"

#include <cstdio>
#include <utility>

namespace studio {

namespace {

using Clock = std::chrono::steady_clock;
using companion::Failure;
using companion::FailureKind;

}  // namespace

HeadsetLink::HeadsetLink(LinkOptions options)
    : options_(std::move(options)), address_(companion::FormatAddress(options_.host, options_.port)) {
  status_.address = address_;
  worker_ = std::thread([this] { Run(); });
}

// Waits for a cycle already under way, which may take several of its time-outs; commands still
// queued after it are then answered as stopping.
HeadsetLink::~HeadsetLink() {
  {
    // Setting the flag under the lock keeps it from falling between the worker's check and its
    // wait, where the notification would be lost and the join would hang.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

void HeadsetLink::Watch() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    watchedUntil_ = Clock::now() + options_.watchFor;
  }
  wake_.notify_all();
}

LinkStatus HeadsetLink::Status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

Failure HeadsetLink::Send(const message::CommandData& data) {
  auto pending = std::make_shared<Pending>();
  pending->data = data;
  return Wait(pending);
}

Failure HeadsetLink::Send(const message::CommandData& data, const message::CommandData& move) {
  auto pending = std::make_shared<Pending>();
  pending->data = data;
  pending->hasMove = true;
  pending->move = move;
  return Wait(pending);
}

Failure HeadsetLink::Wait(const std::shared_ptr<Pending>& pending) {
  std::future<Failure> done = pending->done.get_future();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Once the worker has drained the queue for the last time, a command added here would never be
    // answered and its caller would wait forever.
    if (stop_) return {FailureKind::kOther, "the studio is stopping"};
    pending_.push_back(pending);
  }
  wake_.notify_all();
  // The worker always answers: within its own time-outs, or when it stops.
  return done.get();
}

void HeadsetLink::Run() {
  Clock::time_point nextFetch = Clock::now();
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    const Clock::time_point now = Clock::now();
    const bool watched = now < watchedUntil_;
    const bool fetch = watched && now >= nextFetch;
    if (pending_.empty() && !fetch) {
      if (watched) {
        // A new command, a watch or a stop ends this wait early; the loop then works out afresh
        // what is due.
        wake_.wait_until(lock, std::min(nextFetch, watchedUntil_));
      } else {
        wake_.wait(lock);
      }
      continue;
    }
    // Cycle takes this non-recursive mutex itself, so holding it here would deadlock.
    lock.unlock();
    const bool reached = Cycle(fetch);
    lock.lock();
    // Counted from the start of the cycle: with a 200 ms period, a cycle of 150 ms leaves a pause
    // of 50 ms. Cycles that only send leave the fetch schedule alone.
    if (fetch) nextFetch = now + (reached ? options_.pollPeriod : options_.retryPeriod);
  }
  for (const auto& p : pending_) p->done.set_value({FailureKind::kOther, "the studio is stopping"});
  pending_.clear();
}

bool HeadsetLink::Cycle(bool fetch) {
  companion::CompanionClient client(options_.host, options_.port, options_.timeoutMs);
  Failure failure = client.Connect();
  // Sends what is waiting; false when a send failed (the connection is then
  // in no known state: the rest waits for the next cycle).
  auto sendPending = [&]() {
    for (;;) {
      std::shared_ptr<Pending> next;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pending_.empty()) return true;
        // Taken off the queue before it is sent, so a command that fails is reported to its caller
        // and not tried again in a later cycle.
        next = pending_.front();
        pending_.pop_front();
      }
      Failure sent;
      bool moved = false;
      if (next->hasMove && !movesUnsupported_) {
        bool supported = false;
        sent = client.SendMove(next->move, &supported, &moved);
        // A service from before moves: the values themselves, from now on.
        if (!sent && !supported) movesUnsupported_ = true;
      }
      // The plain values go out when no move was tried, or when it was answered as unsupported or
      // not taken. A move that failed in transit is not followed by them, as it may already have
      // run.
      if (!sent && !moved) sent = client.SendCommand(next->data);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Failed attempts count too, since the headset may have run them. Counting comes before
        // the promise is answered, so a caller returning from Send already sees its command in the
        // status.
        ++status_.sent;
        lastSent_ = Clock::now();
      }
      next->done.set_value(sent);
      if (sent) {
        failure = sent;
        return false;
      }
    }
  };
  if (failure) {
    // Nothing can go out: what waits fails now rather than at some later time.
    std::deque<std::shared_ptr<Pending>> waiting;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      waiting.swap(pending_);
    }
    for (const auto& p : waiting) p->done.set_value(failure);
  }
  std::string note;
  std::shared_ptr<Picture> fresh;  // shown with the rest of the cycle's outcome, at its end
  bool hasState = false;
  int32_t state = 0;
  bool readCalibration = false;  // asked for it, and got an answer
  bool calibrationReported = false;
  message::Calibration calibration;
  uint64_t sentBefore = 0;
  // A failed send has set the failure by now, so the fetch is skipped and the cycle ends as
  // unreachable.
  if (!failure && sendPending() && fetch) {
    message::PoseImage image;
    failure = client.GetPoseImage(&image);
    if (!failure) {
      if (image.buffer.empty()) {
        note = "no snapshot yet: the application has not taken one";
      } else {
        const companion::PngInfo png = companion::DecodePng(image.buffer);
        if (png.valid) {
          auto picture = std::make_shared<Picture>();
          picture->width = static_cast<int>(png.width);
          picture->height = static_cast<int>(png.height);
          picture->textureWidth = image.w;
          picture->textureHeight = image.h;
          picture->png = std::move(image.buffer);
          picture->fetched = Clock::now();
          fresh = std::move(picture);
        } else {
          // The last whole picture stays on show.
          note = companion::NotPngMessage(address_, image.buffer, png);
        }
      }
    }
    if (!failure) failure = client.CheckVRAppState(&state);
    hasState = !failure;
    bool ask = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ask = !status_.calibrationUnsupported && Clock::now() - lastSent_ >= options_.settleFor;
      // If this is 7 and a command goes out after the read, the sent count becomes 8, and the
      // mismatch tells Studio's Adopt that the report is out of date.
      sentBefore = status_.sent;
    }
    if (!failure && ask) {
      failure = client.GetCalibration(&calibration, &calibrationReported);
      readCalibration = !failure;
    }
    // Commands that arrived during the fetch use the connection still open instead of waiting for
    // another.
    if (!failure) sendPending();
  }

  std::lock_guard<std::mutex> lock(mutex_);
  const bool reached = !failure;
  // Prints on the first cycle and on a change, not at every retry.
  if (!status_.known || reached != status_.reachable) {
    if (reached) {
      std::printf("mrc-companion studio: the headset at %s answers\n", address_.c_str());
    } else {
      std::printf("mrc-companion studio: the headset at %s does not answer (%s); trying again every %g s\n",
                  address_.c_str(), failure.message.c_str(), options_.retryPeriod.count() / 1000.0);
    }
    std::fflush(stdout);
  }
  status_.known = true;
  status_.reachable = reached;
  status_.problem = reached ? note : failure.message;
  if (reached) ++status_.cycles;
  if (hasState) {
    status_.hasPageState = true;
    status_.pageState = state;
  }
  if (!reached) status_.calibrationUnsupported = false;  // ask again once it is back
  if (!reached) movesUnsupported_ = false;
  if (readCalibration && !calibrationReported) status_.calibrationUnsupported = true;
  // Values read while commands still waited there may be about to change:
  // taking them would put back what a command just changed.
  const bool settled = !calibration.__isset.commandsWaiting || calibration.commandsWaiting == 0;
  if (readCalibration && calibrationReported && settled) {
    status_.hasCalibration = true;
    status_.calibration = calibration;
    status_.calibrationRead = Clock::now();
    status_.calibrationAfter = sentBefore;
  }
  const auto& last = status_.picture;
  if (fresh) status_.pictureSeen = fresh->fetched;  // the same picture again is as new as a new one
  if (fresh && (!last || last->png != fresh->png || last->textureWidth != fresh->textureWidth ||
                last->textureHeight != fresh->textureHeight)) {
    // Set before the picture is published, because readers share it without a lock afterwards.
    // Identical bytes and texture size keep the old picture and its number; after number 4, a
    // differing one becomes 5.
    fresh->seq = last ? last->seq + 1 : 1;
    status_.picture = std::move(fresh);
    ++status_.pictures;
  }
  return reached;
}

}  // namespace studio
