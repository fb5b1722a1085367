/*
 * Keeps one Java VM for the whole test process and passes the jvm calls on to it. Start creates it
 * with the chosen class directory; calls that need the instance go through Vm(), which starts it
 * with the full set if none exists yet. A test that wants another set must therefore call Start
 * first, or Start throws.
 */
#include "JvmHost.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <mutex>
#include <stdexcept>

#include "HostDevice.h"
#include "HostJvm.h"

namespace {

// ART's CheckJNI aborts where HotSpot's warns: each warning fails the test
// that runs (gtest's failures may be added from any thread).
void FailOnCheckJniWarning(const std::string& warning) { ADD_FAILURE() << "CheckJNI: " << warning; }

// A window used after its surface was destroyed, as the window stand-in sees it.
void FailOnWindowViolation(const char* what) { ADD_FAILURE() << "window stand-in: " << what; }

std::mutex gMutex;  // guards gVm and gClasses
// Never destroyed, as the VM it started.
HostJvm* gVm = nullptr;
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

HostJvm& Vm() {
  {
    // Scoped so the lock is released before Start, which takes the same non-recursive mutex and
    // would deadlock otherwise.
    std::lock_guard<std::mutex> lock(gMutex);
    if (gVm != nullptr) return *gVm;
  }
  jvm::Start(jvm::ClassSet::kFull);
  return *gVm;
}

}  // namespace

namespace jvm {

JavaVM* Start(ClassSet classes) {
  std::lock_guard<std::mutex> lock(gMutex);
  if (gVm == nullptr) {
    // Both handlers are set before the VM is created, so warnings raised during its startup reach
    // gtest too.
    HostJvm::SetWarningHandler(&FailOnCheckJniWarning);
    HostDevice_SetViolationHandler(&FailOnWindowViolation);
    auto* vm = new HostJvm(ClassPath(classes), {"-Xmx256m"});
    if (!vm->ok()) {
      // Copied out before the delete; gVm is still null here, so a later Start tries again.
      const std::string error = vm->error();
      delete vm;
      throw std::runtime_error(error);
    }
    gVm = vm;
    gClasses = classes;
  } else if (classes != gClasses) {
    throw std::logic_error("one VM per process, with one class set");
  }
  return gVm->vm();
}

JNIEnv* Env() { return Vm().Env(); }

std::string PluginPath() { return LUMO_PLUGIN_PATH; }

std::string TakeException(JNIEnv* env) { return HostJvm::TakeException(env); }

jclass FindAppClass(JNIEnv* env, const char* name) { return HostJvm::FindAppClass(env, name); }

std::vector<std::string> CheckJniWarnings() { return HostJvm::CheckJniWarnings(); }

std::string LoadPlugin(bool keepMapped) {
  // The handle is never closed, so this extra reference keeps the library mapped even if the VM
  // drops its own.
  if (keepMapped) dlopen(LUMO_PLUGIN_PATH, RTLD_NOW | RTLD_GLOBAL);
  return Vm().LoadLibrary(LUMO_PLUGIN_PATH);
}

jobject NewActivity(const std::string& name) { return Vm().NewActivity(name); }

void SetCurrentActivity(jobject activity) { Vm().SetCurrentActivity(activity); }

std::string TakeManagerCalls() { return Vm().TakeManagerCalls(); }

std::string CallStaticVoid(const char* cls, const char* method, const char* signature, ...) {
  va_list args;
  va_start(args, signature);
  std::string error = Vm().CallStaticVoidV(cls, method, signature, args);
  va_end(args);
  return error;
}

}  // namespace jvm
