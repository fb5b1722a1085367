/*
 * Starts a Java VM inside the process and wraps the JNI calls that the host makes into it. The
 * helpers take the calling thread's environment from Env(), look up a class and member by name,
 * make the call and pass any exception through TakeException, so none stays pending for the next
 * JNI call. Local references are deleted by hand, because a native thread that stays attached has
 * no return to Java that would free them.
 */
#include "HostJvm.h"

#include <cstdarg>

HostJvm::HostJvm(const std::string& classPath, const std::vector<std::string>& options) {
  std::vector<std::string> all = {"-Djava.class.path=" + classPath,
                                  // The VM's own signal use stays out of the host's (SIGINT,
                                  // SIGTERM), the sanitizers' and gtest's way.
                                  "-Xrs", "-XX:+UseSerialGC", "-XX:-UsePerfData"};
  // The caller's options come last, so a flag repeated there overrides the one above.
  all.insert(all.end(), options.begin(), options.end());
  std::vector<JavaVMOption> vmOptions;
  // Each JavaVMOption points into a string in `all`, so `all` must be complete before this loop
  // and stay alive until JNI_CreateJavaVM returns.
  for (std::string& option : all) vmOptions.push_back({option.data(), nullptr});
  JavaVMInitArgs args{};
  args.version = JNI_VERSION_1_8;
  args.nOptions = static_cast<jint>(vmOptions.size());
  args.options = vmOptions.data();
  // An option the VM does not know makes the start fail instead of being skipped silently.
  args.ignoreUnrecognized = JNI_FALSE;
  JNIEnv* env = nullptr;
  const jint rc = JNI_CreateJavaVM(&vm_, reinterpret_cast<void**>(&env), &args);
  if (rc != JNI_OK) {
    // ok() and the methods below test only vm_, so it must be null after a failure.
    vm_ = nullptr;
    error_ = "JNI_CreateJavaVM failed (" + std::to_string(rc) + ")";
  }
}

JNIEnv* HostJvm::Env(const char* threadName) {
  if (vm_ == nullptr) return nullptr;
  JNIEnv* env = nullptr;
  // A thread that is already attached keeps its name and daemon status; threadName counts only
  // when this call attaches it.
  if (vm_->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) == JNI_OK) return env;
  JavaVMAttachArgs attach{JNI_VERSION_1_6, const_cast<char*>(threadName), nullptr};
  if (vm_->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), &attach) != JNI_OK) return nullptr;
  return env;
}

void HostJvm::Detach() {
  if (vm_ == nullptr) return;
  JNIEnv* env = nullptr;
  // An unattached thread is left alone. After the detach, an environment obtained earlier on this
  // thread must not be used again.
  if (vm_->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) == JNI_OK) vm_->DetachCurrentThread();
}

std::string HostJvm::TakeException(JNIEnv* env) {
  if (!env->ExceptionCheck()) return "";
  // The order matters: the reference is taken while the exception is still pending, and the
  // exception is cleared before the lookups below, which may not run with one pending.
  jthrowable thrown = env->ExceptionOccurred();
  env->ExceptionClear();
  std::string out = "a Java exception";
  jclass object = env->FindClass("java/lang/Object");
  jmethodID toString = object ? env->GetMethodID(object, "toString", "()Ljava/lang/String;") : nullptr;
  auto text = toString ? static_cast<jstring>(env->CallObjectMethod(thrown, toString)) : nullptr;
  if (text != nullptr) {
    const char* chars = env->GetStringUTFChars(text, nullptr);
    out = chars;
    env->ReleaseStringUTFChars(text, chars);
    env->DeleteLocalRef(text);
  }
  // toString can throw as well. Its exception is dropped here and `out` keeps the general text.
  env->ExceptionClear();
  if (object) env->DeleteLocalRef(object);
  env->DeleteLocalRef(thrown);
  return out;
}

std::string HostJvm::LoadLibrary(const std::string& path) {
  JNIEnv* env = Env();
  if (env == nullptr) return "no Java VM";
  // System.load from a class of the application's loader, as the host's own
  // code calls it: called straight from native code it has no calling class,
  // HotSpot binds the library to the boot loader, and the natives of the
  // host's classes are not found there.
  jclass loader = env->FindClass("com/lumo/testhost/PluginLoader");
  if (loader == nullptr) return "the host's classes lack com.lumo.testhost.PluginLoader: " + TakeException(env);
  jmethodID load = env->GetStaticMethodID(loader, "load", "(Ljava/lang/String;)V");
  if (load == nullptr) {
    env->DeleteLocalRef(loader);
    return TakeException(env);
  }
  jstring jpath = env->NewStringUTF(path.c_str());
  env->CallStaticVoidMethod(loader, load, jpath);
  std::string error = TakeException(env);
  env->DeleteLocalRef(jpath);
  env->DeleteLocalRef(loader);
  return error;
}

jobject HostJvm::NewActivity(const std::string& name) {
  JNIEnv* env = Env();
  if (env == nullptr) return nullptr;
  jclass cls = env->FindClass("android/app/Activity");
  if (cls == nullptr) {
    TakeException(env);
    return nullptr;
  }
  jmethodID ctor = env->GetMethodID(cls, "<init>", "(Ljava/lang/String;)V");
  jstring jname = env->NewStringUTF(name.c_str());
  jobject local = ctor ? env->NewObject(cls, ctor, jname) : nullptr;
  // A local reference is valid only on this thread, so the caller gets a global one and has to
  // delete it.
  jobject global = local ? env->NewGlobalRef(local) : nullptr;
  // The exception's text is dropped; the caller learns of a failure only from the null result.
  TakeException(env);
  if (local) env->DeleteLocalRef(local);
  env->DeleteLocalRef(jname);
  env->DeleteLocalRef(cls);
  return global;
}

std::string HostJvm::SetCurrentActivity(jobject activity) {
  JNIEnv* env = Env();
  if (env == nullptr) return "no Java VM";
  jclass cls = env->FindClass("com/unity3d/player/UnityPlayer");
  if (cls == nullptr) return TakeException(env);
  jfieldID field = env->GetStaticFieldID(cls, "currentActivity", "Landroid/app/Activity;");
  // A missing field leaves an exception pending, and the TakeException at the end returns its
  // text.
  if (field != nullptr) env->SetStaticObjectField(cls, field, activity);
  env->DeleteLocalRef(cls);
  return TakeException(env);
}

std::string HostJvm::CallStaticVoid(const char* cls, const char* method, const char* signature, ...) {
  va_list args;
  va_start(args, signature);
  // A variadic call cannot be forwarded as such, so the arguments travel as a va_list. JNI reads
  // them by the method's signature, so their number and types must match it.
  std::string error = CallStaticVoidV(cls, method, signature, args);
  va_end(args);
  return error;
}

std::string HostJvm::CallStaticVoidV(const char* clsName, const char* method, const char* signature, va_list args) {
  JNIEnv* env = Env();
  if (env == nullptr) return "no Java VM";
  jclass cls = env->FindClass(clsName);
  if (cls == nullptr) return TakeException(env);
  jmethodID id = env->GetStaticMethodID(cls, method, signature);
  if (id == nullptr) {
    env->DeleteLocalRef(cls);
    return TakeException(env);
  }
  env->CallStaticVoidMethodV(cls, id, args);
  env->DeleteLocalRef(cls);
  return TakeException(env);
}

std::string HostJvm::TakeManagerCalls() {
  JNIEnv* env = Env();
  if (env == nullptr) return "";
  jclass cls = env->FindClass("com/lumo/mrctool/MRCManager");
  if (cls == nullptr) {
    // A missing class counts as no calls made, so its exception is cleared and not reported.
    TakeException(env);
    return "";
  }
  std::string out;
  jmethodID take = env->GetStaticMethodID(cls, "takeCalls", "()Ljava/lang/String;");
  auto text = take ? static_cast<jstring>(env->CallStaticObjectMethod(cls, take)) : nullptr;
  if (text != nullptr) {
    const char* chars = env->GetStringUTFChars(text, nullptr);
    out = chars;
    env->ReleaseStringUTFChars(text, chars);
    env->DeleteLocalRef(text);
  }
  TakeException(env);
  env->DeleteLocalRef(cls);
  return out;
}
