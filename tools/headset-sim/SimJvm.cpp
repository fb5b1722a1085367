/*
 * Runs a Java VM inside the simulator's process and wraps the calls made into it. Each wrapper
 * gets the calling thread's environment from Env, which attaches the thread on first use, looks up
 * a class and a member, makes the call and relies on TakeException to turn a pending Java
 * exception into text, so that none is left over for the next JNI call. JavaThread puts a queue in
 * front of one attached thread: Call wraps a function in a task and blocks on its future, while
 * Run takes the tasks in the order they were queued.
 */
#include "SimJvm.h"

#include <cstdarg>
#include <future>
#include <utility>
#include <vector>

SimJvm::SimJvm(const std::string& classPath) {
  std::string cp = "-Djava.class.path=" + classPath;
  std::vector<JavaVMOption> options;
  // The option holds a bare pointer into cp, so cp has to outlive JNI_CreateJavaVM.
  options.push_back({const_cast<char*>(cp.c_str()), nullptr});
  // The VM leaves SIGINT and SIGTERM to the simulator (and its signals to
  // the sanitizers). It stays small, and bounded however long the run: the
  // Java side holds a few objects (well under 1 MB of heap), loads a few
  // hundred classes and compiles little.
  for (const char* option :
       {"-Xrs", "-Xms8m", "-Xmx32m", "-XX:+UseSerialGC", "-XX:-UsePerfData", "-XX:ReservedCodeCacheSize=32m",
        "-XX:MaxMetaspaceSize=64m", "-XX:CompressedClassSpaceSize=32m", "-XX:CICompilerCount=2"}) {
    options.push_back({const_cast<char*>(option), nullptr});
  }
  JavaVMInitArgs args{};
  args.version = JNI_VERSION_1_8;
  args.nOptions = static_cast<jint>(options.size());
  args.options = options.data();
  // An option this VM does not know makes the start fail and shows up in error(), instead of being
  // skipped silently.
  args.ignoreUnrecognized = JNI_FALSE;
  JNIEnv* env = nullptr;
  const jint rc = JNI_CreateJavaVM(&vm_, reinterpret_cast<void**>(&env), &args);
  if (rc != JNI_OK) {
    // ok() and the null checks in Env and Detach rest on vm_ alone, so a failed start must leave
    // it null.
    vm_ = nullptr;
    error_ = "JNI_CreateJavaVM failed (" + std::to_string(rc) + ")";
  }
}

JNIEnv* SimJvm::Env(const char* threadName) {
  if (vm_ == nullptr) return nullptr;
  JNIEnv* env = nullptr;
  // An attached thread gets its environment here, so threadName matters only on the call that
  // attaches the thread.
  if (vm_->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) == JNI_OK) return env;
  JavaVMAttachArgs attach{JNI_VERSION_1_6, const_cast<char*>(threadName), nullptr};
  if (vm_->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), &attach) != JNI_OK) return nullptr;
  return env;
}

void SimJvm::Detach() {
  if (vm_ == nullptr) return;
  JNIEnv* env = nullptr;
  if (vm_->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) == JNI_OK) vm_->DetachCurrentThread();
}

std::string SimJvm::TakeException(JNIEnv* env) {
  if (!env->ExceptionCheck()) return "";
  jthrowable thrown = env->ExceptionOccurred();
  // Cleared before the lookups below, because most JNI functions must not be called while an
  // exception is pending.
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
  // toString can throw as well; that second exception is dropped and the text stays "a Java
  // exception".
  env->ExceptionClear();
  if (object) env->DeleteLocalRef(object);
  env->DeleteLocalRef(thrown);
  return out;
}

std::string SimJvm::LoadLibrary(const std::string& path) {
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

jobject SimJvm::NewActivity(const std::string& name) {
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
  // A local reference is valid on this thread only, so the caller gets a global one, which it then
  // owns. When the constructor is missing or throws, the result is null and the exception's text
  // is dropped.
  jobject global = local ? env->NewGlobalRef(local) : nullptr;
  TakeException(env);
  if (local) env->DeleteLocalRef(local);
  env->DeleteLocalRef(jname);
  env->DeleteLocalRef(cls);
  return global;
}

std::string SimJvm::SetCurrentActivity(jobject activity) {
  JNIEnv* env = Env();
  if (env == nullptr) return "no Java VM";
  jclass cls = env->FindClass("com/unity3d/player/UnityPlayer");
  if (cls == nullptr) return TakeException(env);
  jfieldID field = env->GetStaticFieldID(cls, "currentActivity", "Landroid/app/Activity;");
  if (field != nullptr) env->SetStaticObjectField(cls, field, activity);
  env->DeleteLocalRef(cls);
  return TakeException(env);
}

// Nothing checks the variable arguments against the signature: they must match it in number, order
// and JNI type, or the VM reads wrong values.
std::string SimJvm::CallStaticVoid(const char* clsName, const char* method, const char* signature, ...) {
  JNIEnv* env = Env();
  if (env == nullptr) return "no Java VM";
  jclass cls = env->FindClass(clsName);
  if (cls == nullptr) return TakeException(env);
  jmethodID id = env->GetStaticMethodID(cls, method, signature);
  if (id == nullptr) {
    env->DeleteLocalRef(cls);
    return TakeException(env);
  }
  va_list args;
  va_start(args, signature);
  env->CallStaticVoidMethodV(cls, id, args);
  va_end(args);
  env->DeleteLocalRef(cls);
  return TakeException(env);
}

// An empty string also comes back when the class or method is missing or the call throws, so it
// does not prove that no calls were made.
std::string SimJvm::TakeManagerCalls() {
  JNIEnv* env = Env();
  if (env == nullptr) return "";
  jclass cls = env->FindClass("com/lumo/mrctool/MRCManager");
  if (cls == nullptr) {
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

JavaThread::JavaThread(SimJvm& jvm, std::string name) : jvm_(jvm), name_(std::move(name)) {
  // Started in the body, once the queue, mutex and condition variable exist, since Run uses them
  // at once.
  thread_ = std::thread(&JavaThread::Run, this);
}

JavaThread::~JavaThread() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

std::string JavaThread::Call(std::function<std::string()> call) {
  // std::function needs a copyable target and a packaged_task can only be moved, hence the shared
  // pointer. An exception thrown by the call is stored in the future and thrown again by
  // result.get().
  auto task = std::make_shared<std::packaged_task<std::string()>>(std::move(call));
  std::future<std::string> result = task->get_future();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.emplace_back([task] { (*task)(); });
  }
  changed_.notify_all();
  return result.get();
}

void JavaThread::Run() {
  // Attached once, as a daemon: the VM is never destroyed, and the thread's
  // environment stays valid for every call made here.
  jvm_.Env(name_.c_str());
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      // The loop ends on an empty queue, not on stop_ itself: with two calls queued when the
      // destructor runs, both are run first and their callers get their results.
      if (queue_.empty()) break;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Run without the lock, so that other threads can queue calls meanwhile.
    task();
  }
  jvm_.Detach();
}
