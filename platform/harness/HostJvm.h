// The host application's Java side: an embedded OpenJDK whose host classes
// live in an application class loader (a URLClassLoader over the class
// folder), not on the VM's class path. The plugin is loaded with System.load
// from a class of that loader, so the VM itself runs its JNI_OnLoad with the
// application's classes in view, while a native thread's FindClass sees only
// the system's, as on the headset.
//
// The VM runs with -Xcheck:jni and hands every message it prints to this
// host (the vfprintf option): CheckJNI's warnings, which ART's CheckJNI
// would abort on, are counted and passed to the warning handler.
//
// Threads: the VM is created on the thread that constructs HostJvm; any
// thread may call Env(), which attaches it if needed, and the calls below,
// which run on the calling thread. The VM's messages may arrive on any thread.
// Lifetime: the VM is never destroyed. The plugin's threads stay attached
// and DestroyJavaVM would wait for them; the process ends with the VM still
// up, so a HostJvm is made once per process (the loader's global reference
// lives as long).
#pragma once

#include <jni.h>

#include <cstdarg>
#include <string>
#include <vector>

class HostJvm {
 public:
  // Called once for each CheckJNI warning with its text (any thread).
  using WarningHandler = void (*)(const std::string& warning);

  // Starts the VM with `options` (heap and code sizes) besides the ones every
  // host needs, and the application loader over the class folder
  // `appClasses`; ok() tells whether both came up (error() says why not).
  HostJvm(const std::string& appClasses, const std::vector<std::string>& options);
  HostJvm(const HostJvm&) = delete;
  HostJvm& operator=(const HostJvm&) = delete;

  bool ok() const { return vm_ != nullptr && error_.empty(); }
  const std::string& error() const { return error_; }
  JavaVM* vm() const { return vm_; }

  // The calling thread's environment, attaching it (as a daemon, named when
  // a name is given) if needed; null without a VM.
  JNIEnv* Env(const char* threadName = nullptr);
  // Detaches the calling thread if it is attached (before a thread of ours ends).
  void Detach();

  // A class ("pkg/Name") through the application loader, which also finds
  // the system's; null with the loader's exception pending when missing.
  static jclass FindAppClass(JNIEnv* env, const char* name);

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

  // Where CheckJNI's warnings go besides stderr (null: only counted).
  static void SetWarningHandler(WarningHandler handler);
  // The CheckJNI warnings printed so far, each with the text that followed
  // it up to the next one (its Java stack).
  static std::vector<std::string> CheckJniWarnings();

 private:
  JavaVM* vm_ = nullptr;
  std::string error_;
};
