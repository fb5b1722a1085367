#include "JvmHost.h"

#include <dlfcn.h>

#include <cstdarg>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace {

std::mutex gMutex;  // guards gVm and gClasses
JavaVM* gVm = nullptr;
jvm::ClassSet gClasses = jvm::ClassSet::kFull;

std::string ClassPath(jvm::ClassSet set) {
  const std::string base = LUMO_JAVA_CLASSES;
  switch (set) {
    case jvm::ClassSet::kNoManager:
      return base + "/no-manager";
    case jvm::ClassSet::kNoUnity:
      return base + "/no-unity";
    case jvm::ClassSet::kBrokenContract:
      return base + "/broken-contract";
    default:
      return base + "/full";
  }
}

}  // namespace

namespace jvm {

JavaVM* Start(ClassSet classes) {
  std::lock_guard<std::mutex> lock(gMutex);
  if (gVm != nullptr) {
    if (classes != gClasses) throw std::logic_error("one VM per process, with one class set");
    return gVm;
  }
  std::string cp = "-Djava.class.path=" + ClassPath(classes);
  std::vector<JavaVMOption> options;
  options.push_back({const_cast<char*>(cp.c_str()), nullptr});
  // The VM's own signal use stays out of the sanitizers' and gtest's way.
  options.push_back({const_cast<char*>("-Xrs"), nullptr});
  options.push_back({const_cast<char*>("-Xmx256m"), nullptr});
  options.push_back({const_cast<char*>("-XX:+UseSerialGC"), nullptr});
  options.push_back({const_cast<char*>("-XX:-UsePerfData"), nullptr});
  JavaVMInitArgs args{};
  args.version = JNI_VERSION_1_8;
  args.nOptions = static_cast<jint>(options.size());
  args.options = options.data();
  args.ignoreUnrecognized = JNI_FALSE;
  JNIEnv* env = nullptr;
  if (JNI_CreateJavaVM(&gVm, reinterpret_cast<void**>(&env), &args) != JNI_OK) {
    gVm = nullptr;
    throw std::runtime_error("JNI_CreateJavaVM failed");
  }
  gClasses = classes;
  return gVm;
}

JNIEnv* Env() {
  JavaVM* vm = nullptr;
  {
    std::lock_guard<std::mutex> lock(gMutex);
    vm = gVm;
  }
  if (vm == nullptr) vm = Start(ClassSet::kFull);
  JNIEnv* env = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) != JNI_OK) {
    vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr);
  }
  return env;
}

std::string PluginPath() { return LUMO_PLUGIN_PATH; }

std::string TakeException(JNIEnv* env) {
  if (!env->ExceptionCheck()) return "";
  jthrowable t = env->ExceptionOccurred();
  env->ExceptionClear();
  jclass objectClass = env->FindClass("java/lang/Object");
  jmethodID toString = env->GetMethodID(objectClass, "toString", "()Ljava/lang/String;");
  auto text = static_cast<jstring>(env->CallObjectMethod(t, toString));
  std::string out = "exception";
  if (text) {
    const char* chars = env->GetStringUTFChars(text, nullptr);
    out = chars;
    env->ReleaseStringUTFChars(text, chars);
  }
  env->ExceptionClear();
  return out;
}

std::string LoadPlugin(bool keepMapped) {
  if (keepMapped) dlopen(LUMO_PLUGIN_PATH, RTLD_NOW | RTLD_GLOBAL);
  JNIEnv* env = Env();
  // Through a class of the application loader, so the VM binds the plugin's
  // natives for the host's classes (see PluginLoader.java).
  jclass system = env->FindClass("com/lumo/testhost/PluginLoader");
  jmethodID load = env->GetStaticMethodID(system, "load", "(Ljava/lang/String;)V");
  jstring path = env->NewStringUTF(LUMO_PLUGIN_PATH);
  env->CallStaticVoidMethod(system, load, path);
  std::string error = TakeException(env);
  env->DeleteLocalRef(path);
  env->DeleteLocalRef(system);
  return error;
}

jobject NewActivity(const std::string& name) {
  JNIEnv* env = Env();
  jclass cls = env->FindClass("android/app/Activity");
  jmethodID ctor = env->GetMethodID(cls, "<init>", "(Ljava/lang/String;)V");
  jstring jname = env->NewStringUTF(name.c_str());
  jobject local = env->NewObject(cls, ctor, jname);
  jobject global = env->NewGlobalRef(local);
  env->DeleteLocalRef(local);
  env->DeleteLocalRef(jname);
  env->DeleteLocalRef(cls);
  return global;
}

void SetCurrentActivity(jobject activity) {
  JNIEnv* env = Env();
  jclass cls = env->FindClass("com/unity3d/player/UnityPlayer");
  jfieldID field = env->GetStaticFieldID(cls, "currentActivity", "Landroid/app/Activity;");
  env->SetStaticObjectField(cls, field, activity);
  env->DeleteLocalRef(cls);
}

std::string TakeManagerCalls() {
  JNIEnv* env = Env();
  jclass cls = env->FindClass("com/lumo/mrctool/MRCManager");
  if (cls == nullptr) {
    TakeException(env);
    return "";
  }
  jmethodID take = env->GetStaticMethodID(cls, "takeCalls", "()Ljava/lang/String;");
  auto text = static_cast<jstring>(env->CallStaticObjectMethod(cls, take));
  const char* chars = env->GetStringUTFChars(text, nullptr);
  std::string out = chars;
  env->ReleaseStringUTFChars(text, chars);
  env->DeleteLocalRef(text);
  env->DeleteLocalRef(cls);
  return out;
}

std::string CallStaticVoid(const char* clsName, const char* method, const char* signature, ...) {
  JNIEnv* env = Env();
  jclass cls = env->FindClass(clsName);
  if (cls == nullptr) return TakeException(env);
  jmethodID id = env->GetStaticMethodID(cls, method, signature);
  if (id == nullptr) return TakeException(env);
  va_list args;
  va_start(args, signature);
  env->CallStaticVoidMethodV(cls, id, args);
  va_end(args);
  env->DeleteLocalRef(cls);
  return TakeException(env);
}

}  // namespace jvm
