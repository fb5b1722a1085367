#include "ConfigSaver.h"

#include <pthread.h>
#include <sys/prctl.h>

#include <cstdlib>
#include <system_error>
#include <utility>

#include "Log.h"
#include "ThreadScheduling.h"

ConfigSaver::ConfigSaver() {
  // A forked child has no saver thread: it writes on its own threads.
  pthread_atfork(&ConfigSaver::PrepareFork, &ConfigSaver::ParentAfterFork, &ConfigSaver::ChildAfterFork);
}

void ConfigSaver::Submit(Write write) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!started_ && !onCaller_) {
    started_ = true;
    try {
      thread_ = std::make_unique<std::thread>([this] { Run(); });
      std::atexit(&ConfigSaver::StopAtExit);
    } catch (const std::system_error& e) {
      LOGE("ConfigSaver cannot start its thread: %s", e.what());
      onCaller_ = true;
    }
  }
  if (onCaller_) {
    lock.unlock();
    std::lock_guard<std::mutex> writing(writeMutex_);
    write();
    return;
  }
  // While the exit hook stops the thread, the thread still takes this one.
  pending_ = std::move(write);
  ++submitted_;
  lock.unlock();
  wake_.notify_one();
}

void ConfigSaver::WaitForWrites() {
  std::unique_lock<std::mutex> lock(mutex_);
  const uint64_t target = submitted_;
  idle_.wait(lock, [this, target] { return done_ >= target || onCaller_; });
}

void ConfigSaver::Run() {
  SetOwnScheduling(ThreadPriority::kBackground);
  prctl(PR_SET_NAME, "LumoMRC_Save", 0, 0, 0);
  for (;;) {
    Write write;
    uint64_t upTo = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || pending_; });
      if (!pending_) {
        // Stopping with nothing waiting; what comes later is written on the caller.
        onCaller_ = true;
        break;
      }
      write = std::move(pending_);
      pending_ = nullptr;
      upTo = submitted_;  // the writes it replaced are done with it
    }
    {
      std::lock_guard<std::mutex> writing(writeMutex_);
      write();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = upTo;
    }
    idle_.notify_all();
  }
  idle_.notify_all();
}

void ConfigSaver::StopAtExit() {
  ConfigSaver& saver = Instance();
  std::unique_ptr<std::thread> thread;
  {
    std::lock_guard<std::mutex> lock(saver.mutex_);
    saver.stopping_ = true;
    thread = std::move(saver.thread_);
  }
  saver.wake_.notify_one();
  if (thread && thread->joinable()) thread->join();
}

// The locks are held across fork so that the child finds them in a known state.
void ConfigSaver::PrepareFork() {
  ConfigSaver& saver = Instance();
  saver.writeMutex_.lock();
  saver.mutex_.lock();
}

void ConfigSaver::ParentAfterFork() {
  ConfigSaver& saver = Instance();
  saver.mutex_.unlock();
  saver.writeMutex_.unlock();
}

void ConfigSaver::ChildAfterFork() {
  ConfigSaver& saver = Instance();
  // The thread did not come along: its handle is given up unjoined, and the
  // write it had waiting is the parent's to make.
  saver.parentsThread_ = saver.thread_.release();
  saver.pending_ = nullptr;
  saver.done_ = saver.submitted_;
  saver.onCaller_ = true;
  saver.mutex_.unlock();
  saver.writeMutex_.unlock();
}
