// A thread of the host's Java side (its UI thread, which owns the
// presentation surface): attached to the VM, it runs the calls handed to it
// one after another. The natives the plugin gets from the Java side run here.
//
// Threads: Call may be made from any thread and waits for the call to run.
// Ownership: owns its thread; the destructor ends it after the queued calls.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "HostJvm.h"

class JavaThread {
 public:
  JavaThread(HostJvm& jvm, std::string name);
  ~JavaThread();
  JavaThread(const JavaThread&) = delete;
  JavaThread& operator=(const JavaThread&) = delete;

  // Runs `call` on the Java thread and returns what it returned.
  std::string Call(std::function<std::string()> call);

 private:
  void Run();

  HostJvm& jvm_;
  const std::string name_;
  std::mutex mutex_;  // guards queue_ and stop_
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::thread thread_;
};
