// The host application's Java side: an embedded OpenJDK with the host's Java
// classes on its class path. The plugin is loaded with System.load, so the VM
// itself runs its JNI_OnLoad, as the Java runtime does on the headset.
//
// Threads: the VM is created on the thread that constructs HostJvm; any
// thread may call Env(), which attaches it if needed, and the calls below,
// which run on the calling thread.
// Lifetime: the VM is never destroyed. The plugin never detaches the threads
// it attaches and DestroyJavaVM would wait for them; the process ends with
// the VM still up, so a HostJvm is made once per process.
#pragma once

#include <jni.h>

#include <cstdarg>
#include <string>
#include <vector>

class HostJvm {
 public:
  // Starts the VM with the host's classes at `classPath` and `options` (heap
  // and code sizes) besides the ones every host needs; ok() tells whether it
  // came up (error() says why not).
  HostJvm(const std::string& classPath, const std::vector<std::string>& options);
  HostJvm(const HostJvm&) = delete;
  HostJvm& operator=(const HostJvm&) = delete;

  bool ok() const { return vm_ != nullptr; }
  const std::string& error() const { return error_; }
  JavaVM* vm() const { return vm_; }

  // The calling thread's environment, attaching it (as a daemon, named when
  // a name is given) if needed; null without a VM.
  JNIEnv* Env(const char* threadName = nullptr);
  // Detaches the calling thread if it is attached (before a thread of ours ends).
  void Detach();

  // System.load(path) through the host's loader class; returns the text of
  // the Java exception it threw, "" when loaded.
  std::string LoadLibrary(const std::string& path);
  // A new android.app.Activity with this name, as a global reference.
  jobject NewActivity(const std::string& name);
  // UnityPlayer.currentActivity = activity (null clears it); returns the
  // text of the Java exception, "" when none.
  std::string SetCurrentActivity(jobject activity);
  // Calls a static void Java method with a JNI signature; returns the text
  // of its exception, "" when none.
  std::string CallStaticVoid(const char* cls, const char* method, const char* signature, ...);
  std::string CallStaticVoidV(const char* cls, const char* method, const char* signature, va_list args);
  // MRCManager.takeCalls(): the enableRecord/startMrcService calls the
  // plugin made ("" without that class).
  std::string TakeManagerCalls();

  // The text (toString) of the pending exception, cleared; "" when none.
  static std::string TakeException(JNIEnv* env);

 private:
  JavaVM* vm_ = nullptr;
  std::string error_;
};
