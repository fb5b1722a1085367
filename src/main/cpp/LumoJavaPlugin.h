// Bridge to the host's Java classes (MRCManager, Unity's UnityPlayer).
//
// Load: a failed lookup's exception in InitEnv is handed back to the Java
// caller (System.load); where a native thread called JNI_OnLoad itself (the
// app's classes are not visible there) it is cleared with one error line.
// No JNI call is made with an exception pending.
//
// Threads: InitEnv runs on the thread that loads the library (JNI_OnLoad); the
// other operations on whichever host thread calls them, each attaching that
// thread to the VM if it is not attached yet and using that thread's own
// environment, never one that another thread stored. A thread this library
// attached is detached when it exits (a thread-specific key's destructor);
// threads attached by others are left to them.
// Lifetime: the global references live until the process ends; the instance
// is never destroyed.
#pragma once

#include <jni.h>

#include "RelaxedAtomic.h"
#include "Singleton.h"

class LumoJavaPlugin : public Singleton<LumoJavaPlugin> {
 public:
  ~LumoJavaPlugin() override {}

  void InitEnv(JavaVM* vm);
  bool LoadUnityPlayer();
  void InitMRCTool(jobject activity);
  void EnableMRC(bool enable);
  void StartMrcService(int flag);

  // The calling thread's environment, attaching the thread if needed (then
  // detached at its exit); null when the library was never loaded by a VM.
  JNIEnv* AttachCurrentThread();

  // Written during load and setup, before the calls that read them.
  RelaxedAtomic<JavaVM*> javaVM{nullptr};
  RelaxedAtomic<JNIEnv*> jniEnv{nullptr};  // only records the latest attach
  RelaxedAtomic<jobject> activity{nullptr};
  RelaxedAtomic<jclass> mrcManagerClass{nullptr};

 private:
  // The static method `name` of MRCManager, or null (logged, lookup exception cleared).
  jmethodID FindManagerMethod(JNIEnv* env, const char* name, const char* signature);
  // Calls that static void method; an exception it throws is logged and cleared.
  void CallManager(JNIEnv* env, const char* name, const char* signature, ...);
};

template <>
struct SingletonDestroyedAtExit<LumoJavaPlugin> {
  static constexpr bool value = false;
};
