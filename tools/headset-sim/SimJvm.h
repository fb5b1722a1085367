// The host application's Java side: an embedded OpenJDK with the host's Java
// classes on its class path. The plugin is loaded with System.load, so the VM
// itself runs its JNI_OnLoad, as the Java runtime does on the headset.
//
// Threads: the VM is created on the thread that constructs SimJvm (the host's
// main thread); any thread may call Env(), which attaches it if needed.
// Lifetime: the VM is never destroyed. The plugin never detaches the threads
// it attaches and DestroyJavaVM would wait for them; the process ends with
// the VM still up.
#pragma once

#include <jni.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class SimJvm {
 public:
  // Starts the VM; ok() tells whether it came up (error() says why not).
  explicit SimJvm(const std::string& classPath);
  SimJvm(const SimJvm&) = delete;
  SimJvm& operator=(const SimJvm&) = delete;

  bool ok() const { return vm_ != nullptr; }
  const std::string& error() const { return error_; }

  // The calling thread's environment, attaching it (as a daemon, named) if needed.
  JNIEnv* Env(const char* threadName = nullptr);

  // Detaches the calling thread if it is attached (before a thread of ours ends).
  void Detach();

  // System.load(path) through the host's loader class; returns the text of
  // the Java exception it threw, "" when loaded.
  std::string LoadLibrary(const std::string& path);
  // A new android.app.Activity with this name, as a global reference.
  jobject NewActivity(const std::string& name);
  // UnityPlayer.currentActivity = activity.
  std::string SetCurrentActivity(jobject activity);
  // Calls a static void Java method; returns the text of its exception, "" when none.
  std::string CallStaticVoid(const char* cls, const char* method, const char* signature, ...);
  // MRCManager.takeCalls(): the enableRecord/startMrcService calls the plugin made.
  std::string TakeManagerCalls();

 private:
  std::string TakeException(JNIEnv* env);

  JavaVM* vm_ = nullptr;
  std::string error_;
};

// A thread of the host's Java side (its UI thread, which owns the
// presentation surface): attached to the VM, it runs the calls handed to it
// one after another. The natives the plugin gets from the Java side run here.
//
// Threads: Call may be made from any thread and waits for the call to run.
// Ownership: owns its thread; the destructor ends it after the queued calls.
class JavaThread {
 public:
  JavaThread(SimJvm& jvm, std::string name);
  ~JavaThread();
  JavaThread(const JavaThread&) = delete;
  JavaThread& operator=(const JavaThread&) = delete;

  // Runs `call` on the Java thread and returns what it returned.
  std::string Call(std::function<std::string()> call);

 private:
  void Run();

  SimJvm& jvm_;
  const std::string name_;
  std::mutex mutex_;  // guards queue_ and stop_
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::thread thread_;
};
