/*
 * Starts the Java VM, builds the class loader that holds the host's classes, and wraps JNI calls
 * so that Java exceptions come back as text. Class lookups go through FindAppClass, which relies
 * on the loader and method ID the constructor stored, so the constructor must have succeeded
 * first. The wrappers get their environment from Env, look up a class and a member, make the call,
 * and let TakeException clear what was thrown. Separately, the VM's output enters through
 * VmMessage, which records it and finds CheckJNI warnings; a mutex guards that record because
 * messages can come from several threads.
 */
#include "HostJvm.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

// The application loader: one VM per process, so one loader.
jobject gAppLoader = nullptr;
// Set by NewAppLoader and used with gAppLoader. A method ID is not a reference, so it needs no
// global reference, and ClassLoader itself is never unloaded.
jmethodID gLoadClass = nullptr;

// What CheckJNI prints when it finds a fault (HotSpot's wording); ART's
// CheckJNI aborts at each of these.
constexpr const char* kCheckJniMarkers[] = {"WARNING in native method", "WARNING: JNI local refs",
                                            "Warning: Calling other JNI functions", "FATAL ERROR in native method"};

std::mutex gMessagesMutex;      // guards the three below
std::string gMessages;          // everything the VM printed
// Only moves forward, so a marker already counted is not found again.
size_t gScanned = 0;            // gMessages before this offset holds no marker start
// In ascending order. They stay valid because gMessages is only appended to.
std::vector<size_t> gWarnings;  // offsets of the markers found
HostJvm::WarningHandler gHandler = nullptr;

// The VM's printing, CheckJNI's included: echoed to stderr and scanned.
jint JNICALL VmMessage(FILE* stream, const char* format, va_list args) {
  char text[4096];
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(text, sizeof(text), format, copy);
  va_end(copy);
  if (n < 0) return n;
  // vsnprintf returns the full length even when it cut the text, so the length is capped at the
  // 4095 characters that text can hold.
  const std::string chunk(text, std::min(size_t(n), sizeof(text) - 1));
  std::fputs(chunk.c_str(), stream != nullptr ? stream : stderr);
  std::vector<std::string> found;
  HostJvm::WarningHandler handler = nullptr;
  {
    std::lock_guard<std::mutex> lock(gMessagesMutex);
    gMessages += chunk;
    // A marker may be split between two chunks: scan from where the last one
    // could have begun.
    for (;;) {
      size_t first = std::string::npos;
      // Takes the earliest hit among the markers, which keeps gWarnings in order when one chunk
      // holds several kinds.
      for (const char* marker : kCheckJniMarkers) first = std::min(first, gMessages.find(marker, gScanned));
      if (first == std::string::npos) break;
      gWarnings.push_back(first);
      // Runs to the end of what has been printed so far; stack lines that arrive in later chunks
      // are seen only through CheckJniWarnings.
      found.push_back(gMessages.substr(first));
      gScanned = first + 1;
    }
    // The length of "Warning: Calling other JNI functions". With 100 characters stored, the next
    // scan starts at 64: a marker starting at 63 or earlier would have ended by 99 and been found
    // already. The max keeps the scan from going back over a marker just counted.
    constexpr size_t kLongestMarker = 36;
    if (gMessages.size() > kLongestMarker) gScanned = std::max(gScanned, gMessages.size() - kLongestMarker);
    handler = gHandler;
  }
  // Called after the lock is released, so a handler may itself call CheckJniWarnings or
  // SetWarningHandler, which take the same non-recursive mutex.
  if (handler != nullptr) {
    for (const std::string& warning : found) handler(warning);
  }
  return n;
}

// A new local URLClassLoader over `folder`, parented by the system loader;
// null with an exception pending when something failed.
jobject NewAppLoader(JNIEnv* env, const std::string& folder) {
  jclass fileClass = env->FindClass("java/io/File");
  jclass uriClass = env->FindClass("java/net/URI");
  jclass urlClass = env->FindClass("java/net/URL");
  jclass loaderClass = env->FindClass("java/net/URLClassLoader");
  jclass baseClass = env->FindClass("java/lang/ClassLoader");
  if (env->ExceptionCheck()) return nullptr;
  jmethodID fileInit = env->GetMethodID(fileClass, "<init>", "(Ljava/lang/String;)V");
  jmethodID toUri = env->GetMethodID(fileClass, "toURI", "()Ljava/net/URI;");
  jmethodID toUrl = env->GetMethodID(uriClass, "toURL", "()Ljava/net/URL;");
  jmethodID system = env->GetStaticMethodID(baseClass, "getSystemClassLoader", "()Ljava/lang/ClassLoader;");
  jmethodID loaderInit = env->GetMethodID(loaderClass, "<init>", "([Ljava/net/URL;Ljava/lang/ClassLoader;)V");
  gLoadClass = env->GetMethodID(baseClass, "loadClass", "(Ljava/lang/String;)Ljava/lang/Class;");
  if (env->ExceptionCheck()) return nullptr;
  jstring path = env->NewStringUTF(folder.c_str());
  if (env->ExceptionCheck()) return nullptr;
  jobject file = env->NewObject(fileClass, fileInit, path);
  if (env->ExceptionCheck()) return nullptr;
  // For an existing directory, File.toURI ends the URI with a slash, and URLClassLoader treats
  // only such URLs as class folders; others it opens as JAR files. The folder must therefore exist
  // by now.
  jobject uri = env->CallObjectMethod(file, toUri);
  if (env->ExceptionCheck()) return nullptr;
  jobject url = env->CallObjectMethod(uri, toUrl);
  if (env->ExceptionCheck()) return nullptr;
  jobjectArray urls = env->NewObjectArray(1, urlClass, url);
  if (env->ExceptionCheck()) return nullptr;
  jobject parent = env->CallStaticObjectMethod(baseClass, system);
  if (env->ExceptionCheck()) return nullptr;
  jobject loader = env->NewObject(loaderClass, loaderInit, urls, parent);
  return env->ExceptionCheck() ? nullptr : loader;
}

}  // namespace

HostJvm::HostJvm(const std::string& appClasses, const std::vector<std::string>& options) {
  std::vector<std::string> all = {// The host's classes are the application loader's alone.
                                  "-Djava.class.path=",
                                  // The VM's own signal use stays out of the host's (SIGINT,
                                  // SIGTERM), the sanitizers' and gtest's way.
                                  "-Xrs", "-XX:+UseSerialGC", "-XX:-UsePerfData", "-Xcheck:jni"};
  // The strings must all be in place before the next loop, which stores pointers into them;
  // growing the vector later could leave those pointers dangling.
  all.insert(all.end(), options.begin(), options.end());
  std::vector<JavaVMOption> vmOptions;
  for (std::string& option : all) vmOptions.push_back({option.data(), nullptr});
  // "vfprintf" is a special JNI option whose extra pointer is the function the VM prints through.
  vmOptions.push_back({const_cast<char*>("vfprintf"), reinterpret_cast<void*>(&VmMessage)});
  JavaVMInitArgs args{};
  args.version = JNI_VERSION_1_8;
  args.nOptions = static_cast<jint>(vmOptions.size());
  args.options = vmOptions.data();
  // An option the VM does not know makes creation fail instead of being skipped.
  args.ignoreUnrecognized = JNI_FALSE;
  JNIEnv* env = nullptr;
  const jint rc = JNI_CreateJavaVM(&vm_, reinterpret_cast<void**>(&env), &args);
  if (rc != JNI_OK) {
    vm_ = nullptr;
    error_ = "JNI_CreateJavaVM failed (" + std::to_string(rc) + ")";
    return;
  }
  // This thread is not inside a native method called from Java, so nothing would free its local
  // references on return. The frame does so when popped; NewAppLoader makes up to 12, and the
  // loader survives through its global reference.
  env->PushLocalFrame(16);
  jobject loader = NewAppLoader(env, appClasses);
  if (loader != nullptr) gAppLoader = env->NewGlobalRef(loader);
  if (gAppLoader == nullptr) error_ = "no application class loader over " + appClasses + ": " + TakeException(env);
  env->PopLocalFrame(nullptr);
}

// ClassLoader.loadClass expects dots where JNI names have slashes: "android/app/Activity" becomes
// "android.app.Activity". The result is a local reference that the caller deletes.
jclass HostJvm::FindAppClass(JNIEnv* env, const char* name) {
  std::string dotted = name;
  for (char& c : dotted) {
    if (c == '/') c = '.';
  }
  jstring text = env->NewStringUTF(dotted.c_str());
  if (text == nullptr) return nullptr;
  auto cls = static_cast<jclass>(env->CallObjectMethod(gAppLoader, gLoadClass, text));
  // A missing class leaves the loader's exception pending, as FindClass does.
  if (env->ExceptionCheck()) cls = nullptr;
  // DeleteLocalRef is among the few JNI calls permitted while an exception is pending.
  env->DeleteLocalRef(text);
  return cls;
}

// A message already being handled on another thread may still reach the previous handler after
// this returns.
void HostJvm::SetWarningHandler(WarningHandler handler) {
  std::lock_guard<std::mutex> lock(gMessagesMutex);
  gHandler = handler;
}

std::vector<std::string> HostJvm::CheckJniWarnings() {
  std::lock_guard<std::mutex> lock(gMessagesMutex);
  std::vector<std::string> out;
  for (size_t i = 0; i < gWarnings.size(); ++i) {
    // With markers at 10 and 50 in 80 characters of output, the pieces are 10 to 50 and 50 to 80.
    // The last piece can grow between calls as more is printed.
    const size_t end = i + 1 < gWarnings.size() ? gWarnings[i + 1] : gMessages.size();
    out.push_back(gMessages.substr(gWarnings[i], end - gWarnings[i]));
  }
  return out;
}

JNIEnv* HostJvm::Env(const char* threadName) {
  if (vm_ == nullptr) return nullptr;
  JNIEnv* env = nullptr;
  // A thread that is already attached keeps its name; threadName matters only for a new
  // attachment.
  if (vm_->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) == JNI_OK) return env;
  JavaVMAttachArgs attach{JNI_VERSION_1_6, const_cast<char*>(threadName), nullptr};
  if (vm_->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), &attach) != JNI_OK) return nullptr;
  return env;
}

void HostJvm::Detach() {
  if (vm_ == nullptr) return;
  JNIEnv* env = nullptr;
  if (vm_->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) == JNI_OK) vm_->DetachCurrentThread();
}

std::string HostJvm::TakeException(JNIEnv* env) {
  if (!env->ExceptionCheck()) return "";
  jthrowable thrown = env->ExceptionOccurred();
  // Cleared before the lookups below, since most JNI calls are not allowed with an exception
  // pending. The local reference in thrown keeps the object usable.
  env->ExceptionClear();
  // Stays as the answer when toString cannot be called or fails, so that callers can still tell an
  // exception from the empty "none".
  std::string out = "a Java exception";
  jclass object = env->FindClass("java/lang/Object");
  jmethodID toString = object ? env->GetMethodID(object, "toString", "()Ljava/lang/String;") : nullptr;
  auto text = toString ? static_cast<jstring>(env->CallObjectMethod(thrown, toString)) : nullptr;
  if (env->ExceptionCheck()) text = nullptr;
  if (text != nullptr) {
    const char* chars = env->GetStringUTFChars(text, nullptr);
    out = chars;
    env->ReleaseStringUTFChars(text, chars);
    env->DeleteLocalRef(text);
  }
  // Drops a second exception, one raised while the first was being described.
  env->ExceptionClear();
  if (object) env->DeleteLocalRef(object);
  env->DeleteLocalRef(thrown);
  return out;
}

std::string HostJvm::LoadLibrary(const std::string& path) {
  JNIEnv* env = Env();
  if (env == nullptr) return "no Java VM";
  // System.load from a class of the application's loader, as the host's own
  // code calls it: the library is bound to that loader, whose classes its
  // natives belong to and its JNI_OnLoad finds.
  jclass loader = FindAppClass(env, "com/lumo/testhost/PluginLoader");
  if (loader == nullptr) return "the host's classes lack com.lumo.testhost.PluginLoader: " + TakeException(env);
  jmethodID load = env->GetStaticMethodID(loader, "load", "(Ljava/lang/String;)V");
  if (load == nullptr) {
    env->DeleteLocalRef(loader);
    return TakeException(env);
  }
  jstring jpath = env->NewStringUTF(path.c_str());
  if (jpath == nullptr) {
    env->DeleteLocalRef(loader);
    return TakeException(env);
  }
  env->CallStaticVoidMethod(loader, load, jpath);
  std::string error = TakeException(env);
  env->DeleteLocalRef(jpath);
  env->DeleteLocalRef(loader);
  return error;
}

// The caller owns the global reference and must delete it. Failures give null, and the exception's
// text is dropped.
jobject HostJvm::NewActivity(const std::string& name) {
  JNIEnv* env = Env();
  if (env == nullptr) return nullptr;
  jclass cls = FindAppClass(env, "android/app/Activity");
  if (cls == nullptr) {
    TakeException(env);
    return nullptr;
  }
  jmethodID ctor = env->GetMethodID(cls, "<init>", "(Ljava/lang/String;)V");
  if (ctor == nullptr) {
    TakeException(env);
    env->DeleteLocalRef(cls);
    return nullptr;
  }
  jstring jname = env->NewStringUTF(name.c_str());
  jobject local = jname != nullptr ? env->NewObject(cls, ctor, jname) : nullptr;
  if (!TakeException(env).empty()) local = nullptr;
  jobject global = local ? env->NewGlobalRef(local) : nullptr;
  if (local) env->DeleteLocalRef(local);
  env->DeleteLocalRef(jname);
  env->DeleteLocalRef(cls);
  return global;
}

std::string HostJvm::SetCurrentActivity(jobject activity) {
  JNIEnv* env = Env();
  if (env == nullptr) return "no Java VM";
  jclass cls = FindAppClass(env, "com/unity3d/player/UnityPlayer");
  if (cls == nullptr) return TakeException(env);
  jfieldID field = env->GetStaticFieldID(cls, "currentActivity", "Landroid/app/Activity;");
  // A missing field leaves an exception pending, which the last line turns into the result. The
  // static field keeps the activity reachable by itself; the caller's reference is untouched.
  if (!env->ExceptionCheck()) env->SetStaticObjectField(cls, field, activity);
  env->DeleteLocalRef(cls);
  return TakeException(env);
}

// The arguments must match the signature, as nothing converts them: "(IF)V" takes an int and a
// float, which C++ passes as a double and JNI reads back as one. Objects and strings go in as JNI
// references.
std::string HostJvm::CallStaticVoid(const char* cls, const char* method, const char* signature, ...) {
  va_list args;
  va_start(args, signature);
  std::string error = CallStaticVoidV(cls, method, signature, args);
  va_end(args);
  return error;
}

std::string HostJvm::CallStaticVoidV(const char* clsName, const char* method, const char* signature, va_list args) {
  JNIEnv* env = Env();
  if (env == nullptr) return "no Java VM";
  jclass cls = FindAppClass(env, clsName);
  if (cls == nullptr) return TakeException(env);
  jmethodID id = env->GetStaticMethodID(cls, method, signature);
  if (id == nullptr) {
    env->DeleteLocalRef(cls);
    return TakeException(env);
  }
  env->CallStaticVoidMethodV(cls, id, args);
  std::string error = TakeException(env);
  env->DeleteLocalRef(cls);
  return error;
}

// An empty result can also mean that the method is missing or threw; the exception is cleared
// either way.
std::string HostJvm::TakeManagerCalls() {
  JNIEnv* env = Env();
  if (env == nullptr) return "";
  jclass cls = FindAppClass(env, "com/lumo/mrctool/MRCManager");
  if (cls == nullptr) {
    TakeException(env);
    return "";
  }
  std::string out;
  jmethodID take = env->GetStaticMethodID(cls, "takeCalls", "()Ljava/lang/String;");
  auto text = take ? static_cast<jstring>(env->CallStaticObjectMethod(cls, take)) : nullptr;
  if (env->ExceptionCheck()) text = nullptr;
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
