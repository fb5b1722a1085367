#include "LumoJavaPlugin.h"

#include <pthread.h>

#include <cstdarg>
#include <cstring>

#include "Log.h"

namespace {

// A thread still attached when it exits aborts the process on Android and
// stays in HotSpot's thread list for good: the threads this library attached
// carry the VM under this key, whose destructor detaches them at their exit.
void DetachAtExit(void* vm) {
  JavaVM* javaVm = static_cast<JavaVM*>(vm);
  void* env = nullptr;
  // The host may have detached the thread itself meanwhile.
  if (javaVm->GetEnv(&env, JNI_VERSION_1_6) == JNI_OK) javaVm->DetachCurrentThread();
}

// Marks the calling thread, just attached by this library, to be detached
// when it exits.
void DetachAtThreadExit(JavaVM* vm) {
  // Never deleted: the library is not unloaded while the VM runs.
  struct Key {
    pthread_key_t key;
    bool made = pthread_key_create(&key, &DetachAtExit) == 0;
  };
  static const Key key{};
  if (!key.made || pthread_setspecific(key.key, vm) != 0) {
    LOGE("LumoJavaPlugin cannot detach this thread at its exit!");
  }
}

// Whether Java code waits below this native frame (the runtime's System.load
// running JNI_OnLoad), rather than a native thread calling in on its own.
bool HasJavaCaller(JNIEnv* env) {
  // Local references of the probe go with the frame.
  if (env->PushLocalFrame(8) != JNI_OK) {
    env->ExceptionClear();
    return false;
  }
  bool caller = false;
  jclass throwableClass = env->FindClass("java/lang/Throwable");
  jmethodID init = throwableClass != nullptr ? env->GetMethodID(throwableClass, "<init>", "()V") : nullptr;
  jmethodID getStackTrace =
      init != nullptr ? env->GetMethodID(throwableClass, "getStackTrace", "()[Ljava/lang/StackTraceElement;") : nullptr;
  jobject probe = getStackTrace != nullptr ? env->NewObject(throwableClass, init) : nullptr;
  auto frames = probe != nullptr && !env->ExceptionCheck()
                    ? static_cast<jobjectArray>(env->CallObjectMethod(probe, getStackTrace))
                    : nullptr;
  jclass elementClass =
      frames != nullptr && !env->ExceptionCheck() ? env->FindClass("java/lang/StackTraceElement") : nullptr;
  jmethodID className =
      elementClass != nullptr ? env->GetMethodID(elementClass, "getClassName", "()Ljava/lang/String;") : nullptr;
  // The Java frames of this thread; a runtime may keep the probe's own
  // (Throwable's constructors), which are not a caller.
  const jsize count = className != nullptr ? env->GetArrayLength(frames) : 0;
  for (jsize i = 0; i < count && i < 4 && !caller; ++i) {
    jobject element = env->GetObjectArrayElement(frames, i);
    auto name = element != nullptr ? static_cast<jstring>(env->CallObjectMethod(element, className)) : nullptr;
    if (env->ExceptionCheck()) break;
    const char* chars = name != nullptr ? env->GetStringUTFChars(name, nullptr) : nullptr;
    caller = chars == nullptr || std::strcmp(chars, "java.lang.Throwable") != 0;
    if (chars != nullptr) env->ReleaseStringUTFChars(name, chars);
    if (name != nullptr) env->DeleteLocalRef(name);
    if (element != nullptr) env->DeleteLocalRef(element);
  }
  env->ExceptionClear();
  env->PopLocalFrame(nullptr);
  return caller;
}

// The pending exception of a failed lookup during load: handed back to the
// Java caller that loads the library, or cleared (and named in an error line)
// where a native thread called the entry itself, so that no later JNI call
// of that thread runs with it pending.
void LeaveLookupFailureToCaller(JNIEnv* env, const char* what) {
  jthrowable thrown = env->ExceptionOccurred();
  if (thrown == nullptr) return;
  env->ExceptionClear();
  if (HasJavaCaller(env)) {
    env->Throw(thrown);
  } else {
    LOGE("LumoJavaPlugin %s not found from this native thread (JNI_OnLoad not called by the Java runtime): cleared",
         what);
  }
  env->DeleteLocalRef(thrown);
}

}  // namespace

JNIEnv* LumoJavaPlugin::AttachCurrentThread() {
  JavaVM* vm = javaVM;
  if (vm == nullptr) {
    LOGE("LumoJavaPlugin no Java VM!");
    return nullptr;
  }
  JNIEnv* env = nullptr;
  // A thread attached by someone else (the VM's own, the engine's) is theirs
  // to detach.
  const jint status = vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6);
  if (status != JNI_OK) {
    env = nullptr;
#ifdef __ANDROID__
    vm->AttachCurrentThread(&env, nullptr);
#else
    vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr);
#endif
    if (env != nullptr && status == JNI_EDETACHED) DetachAtThreadExit(vm);
  }
  jniEnv = env;
  return env;
}

void LumoJavaPlugin::InitEnv(JavaVM* vm) {
  LOGI("LumoJavaPlugin::InitEnv");
  javaVM = vm;
  JNIEnv* env = AttachCurrentThread();
  if (env == nullptr) return;
  LOGI("LumoJavaPlugin::Find MRCManagers");
  jclass cls = env->FindClass("com/lumo/mrctool/MRCManager");
  if (cls == nullptr) {
    LOGI("Can't Find MRCManager Class");
    LeaveLookupFailureToCaller(env, "class MRCManager");
    return;
  }
  // Nothing replaces the class once kept (a second load of the library).
  if (mrcManagerClass.load() == nullptr) mrcManagerClass = static_cast<jclass>(env->NewGlobalRef(cls));
  env->DeleteLocalRef(cls);
  LoadUnityPlayer();
}

bool LumoJavaPlugin::LoadUnityPlayer() {
  LOGI("LumoJavaPlugin::LoadUnityPlayer");
  JNIEnv* env = AttachCurrentThread();
  if (env == nullptr) return false;
  jclass cls = env->FindClass("com/unity3d/player/UnityPlayer");
  if (env->ExceptionCheck()) {
    env->ExceptionClear();
    LOGI("LumoJavaPlugin can't find UnityPlayer");
    return false;
  }
  if (cls == nullptr) {
    LOGE("LumoJavaPlugin can't find UnityPlayer");
    return false;
  }
  jfieldID field = env->GetStaticFieldID(cls, "currentActivity", "Landroid/app/Activity;");
  if (field == nullptr) {
    LOGE("LumoJavaPlugin can't find currentActivity");
    LeaveLookupFailureToCaller(env, "field UnityPlayer.currentActivity");
    env->DeleteLocalRef(cls);
    return false;
  }
  jobject value = env->GetStaticObjectField(cls, field);
  if (value != nullptr) {
    if (activity.load() == nullptr) activity = env->NewGlobalRef(value);
    env->DeleteLocalRef(value);
  }
  env->DeleteLocalRef(cls);
  return true;
}

void LumoJavaPlugin::InitMRCTool(jobject hostActivity) {
  if (activity.load() != nullptr) return;
  LOGI("LumoJavaPlugin::InitMRCTool");
  JNIEnv* env = AttachCurrentThread();
  if (env == nullptr) return;
  activity = hostActivity ? env->NewGlobalRef(hostActivity) : nullptr;
}

jmethodID LumoJavaPlugin::FindManagerMethod(JNIEnv* env, const char* name, const char* signature) {
  jclass cls = mrcManagerClass;
  if (cls == nullptr) {
    LOGE("LumoJavaPlugin MRCManager class missing, %s not called", name);
    return nullptr;
  }
  jmethodID method = env->GetStaticMethodID(cls, name, signature);
  if (method == nullptr) {
    // The failed lookup is ours to clean up; the caller must not see it.
    env->ExceptionClear();
    LOGE("LumoJavaPlugin can't find MRCManager.%s", name);
  }
  return method;
}

void LumoJavaPlugin::CallManager(JNIEnv* env, const char* name, const char* signature, ...) {
  jmethodID method = FindManagerMethod(env, name, signature);
  if (method == nullptr) return;
  va_list args;
  va_start(args, signature);
  env->CallStaticVoidMethodV(mrcManagerClass, method, args);
  va_end(args);
  if (env->ExceptionCheck()) {
    // Left pending, it would break the next JNI call of this (host) thread.
    env->ExceptionClear();
    LOGE("LumoJavaPlugin MRCManager.%s threw", name);
  }
}

void LumoJavaPlugin::EnableMRC(bool enable) {
  LOGI("LumoJavaPlugin::EnableMRC %d", enable ? 1 : 0);
  JNIEnv* env = AttachCurrentThread();
  if (env == nullptr) return;
  CallManager(env, "enableRecord", "(Landroid/app/Activity;Z)V", activity.load(), static_cast<jboolean>(enable));
}

void LumoJavaPlugin::StartMrcService(int flag) {
  LOGI("LumoJavaPlugin::StartMrcService:%d", flag);
  JNIEnv* env = AttachCurrentThread();
  if (env == nullptr) return;
  CallManager(env, "startMrcService", "(Landroid/app/Activity;I)V", activity.load(), static_cast<jint>(flag));
}
