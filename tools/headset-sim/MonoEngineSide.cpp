/*
 * Drives a C# class through an embedded Mono runtime. The constructor starts Mono, registers the
 * native functions the script may call, and resolves one unmanaged thunk per script method; each
 * EngineSide method then forwards to its thunk through Invoke. In the other direction, the
 * script's reports reach the host's callbacks through gCallbacks, which Setup publishes and the
 * destructor clears. Managed exceptions do not propagate: Check turns them into text, and Error
 * returns the first one recorded.
 */
#include "MonoEngineSide.h"

#include <mono/jit/jit.h>
#include <mono/metadata/appdomain.h>
#include <mono/metadata/assembly.h>
#include <mono/metadata/class.h>
#include <mono/metadata/loader.h>
#include <mono/metadata/mono-config.h>
#include <mono/metadata/object.h>
#include <mono/utils/mono-publib.h>

#include <atomic>
#include <mutex>
#include <type_traits>

namespace {

constexpr const char* kNamespace = "Lumo.HeadsetSim";
constexpr const char* kClass = "EngineScript";

// Where the script's internal calls go: set by Setup before the library
// can call back, read on the thread it calls back on.
std::atomic<const EngineCallbacks*> gCallbacks{nullptr};

std::mutex gErrorMutex;
std::string gError;  // the first managed failure; under gErrorMutex

// Keeps the first text only, so that follow-on failures do not hide the one that came before them.
void NoteError(const std::string& text) {
  std::lock_guard<std::mutex> lock(gErrorMutex);
  if (gError.empty()) gError = text;
}

// Copies a managed string into a native one. Mono allocates the UTF-8 buffer, so it goes back
// through mono_free; a null string gives an empty one.
std::string Utf8(MonoString* text) {
  if (text == nullptr) return "";
  char* utf8 = mono_string_to_utf8(text);
  std::string out = utf8 != nullptr ? utf8 : "";
  mono_free(utf8);
  return out;
}

void ReportRecenter() {
  // Null before Setup and after the destructor has cleared it; the report is then dropped. The
  // acquire pairs with Setup's release store, so the callbacks are seen fully copied.
  if (const EngineCallbacks* c = gCallbacks.load(std::memory_order_acquire)) c->recenter();
}

// Mono calls this through a raw function pointer, so the parameter list has to agree with the
// script's own declaration; nothing here checks it.
void ReportCommand(int32_t id, float x, float y, float fov, float pitch) {
  if (const EngineCallbacks* c = gCallbacks.load(std::memory_order_acquire)) c->command(id, x, y, fov, pitch);
}

void ReportDropped(int32_t id, float x, float y, float fov, float pitch) {
  if (const EngineCallbacks* c = gCallbacks.load(std::memory_order_acquire)) c->dropped(id, x, y, fov, pitch);
}

void ReportCaptureInfo(float v0, float v1, float v2, float v3, float v4, float v5, float v6) {
  if (const EngineCallbacks* c = gCallbacks.load(std::memory_order_acquire)) c->captureInfo(v0, v1, v2, v3, v4, v5, v6);
}

void ReportError(MonoString* text) { NoteError("an event handler of the C# side threw: " + Utf8(text)); }

class MonoEngineSide final : public EngineSide {
 public:
  MonoEngineSide(const std::string& assembly, const std::string& pluginPath, std::string* error) {
    // Both runtimes take SIGSEGV, SIGFPE, SIGILL and SIGBUS for their own
    // code (HotSpot: safepoint polls, implicit null checks; Mono: null
    // references). The VM came first (it loaded the plugin); Mono installs
    // its handlers over the VM's and, with chaining on, passes on every
    // fault outside managed code to the VM's handler it replaced, which
    // would otherwise be a "native crash" for Mono (a Java
    // NullPointerException then ends the process). Mono comes second so
    // that the C++ side's process stays as it was.
    mono_set_signal_chaining(1);
    mono_config_parse(nullptr);
    // DllImport("LumoMRCTool") binds to the file System.load loaded: the
    // same path gives dlopen's handle of it, not a second copy with a state
    // of its own.
    mono_dllmap_insert(nullptr, "LumoMRCTool", nullptr, pluginPath.c_str(), nullptr);
    // Signal chaining and the DLL mapping are set up above because the runtime has to know them
    // before it starts and runs managed code.
    domain_ = mono_jit_init_version("headset-sim", "v4.0.30319");
    if (domain_ == nullptr) {
      *error = "Mono did not start";
      // An early return leaves ok_ false, which the factory turns into a null result with *error
      // already set.
      return;
    }
    if (char* info = mono_get_runtime_build_info()) {
      const std::string build = info;  // "6.8.0.105 (Debian ...)"
      runtime_ = "Mono " + build.substr(0, build.find(' '));
      mono_free(info);
    }
    // Internal calls are bound by the full name, namespace.class::method, so these strings change
    // together with the script. They are registered before any script method runs.
    mono_add_internal_call("Lumo.HeadsetSim.EngineScript::ReportRecenter",
                           reinterpret_cast<const void*>(&ReportRecenter));
    mono_add_internal_call("Lumo.HeadsetSim.EngineScript::ReportCommand",
                           reinterpret_cast<const void*>(&ReportCommand));
    mono_add_internal_call("Lumo.HeadsetSim.EngineScript::ReportDropped",
                           reinterpret_cast<const void*>(&ReportDropped));
    mono_add_internal_call("Lumo.HeadsetSim.EngineScript::ReportCaptureInfo",
                           reinterpret_cast<const void*>(&ReportCaptureInfo));
    mono_add_internal_call("Lumo.HeadsetSim.EngineScript::ReportError", reinterpret_cast<const void*>(&ReportError));
    MonoAssembly* loaded = mono_domain_assembly_open(domain_, assembly.c_str());
    MonoClass* script =
        loaded != nullptr ? mono_class_from_name(mono_assembly_get_image(loaded), kNamespace, kClass) : nullptr;
    // Covers both failures: an assembly that did not open and one that lacks the class.
    if (script == nullptr) {
      *error = "cannot load " + std::string(kNamespace) + "." + kClass + " from " + assembly;
      return;
    }
    struct Entry {
      void** thunk;
      const char* name;
      int parameters;
    };
    // Ties each thunk field to a script method by name and parameter count. The count leaves out
    // the exception pointer that Invoke adds, so "Frame" has 3 although its thunk takes 4
    // arguments.
    const Entry entries[] = {
        {&setup_, "Setup", 1},
        {&shutdown_, "Shutdown", 0},
        {&checkCanMrc_, "CheckCanMRC", 0},
        {&updateScreenSize_, "UpdateScreenSize", 2},
        {&getRenderSize_, "GetRenderSize", 1},
        {&getTextureSize_, "GetTextureSize", 1},
        {&getCameraFov_, "GetCameraFov", 0},
        {&getCameraPose_, "GetCameraPose", 2},
        {&setLocatorCamera_, "SetLocatorCamera", 1},
        {&startService_, "StartService", 0},
        {&startMrcService_, "StartMrcService", 0},
        {&setAppPageState_, "SetAppPageState", 1},
        {&frame_, "Frame", 3},
        {&updatePosOffset_, "UpdatePosOffset", 2},
        {&updateCameraInfo_, "UpdateCameraInfo", 2},
        {&setCameraPose_, "SetCameraPose", 0},
    };
    for (const Entry& e : entries) {
      // The lookup checks the name and the count, not the types. A changed parameter type in the
      // script is still found here, and the matching Invoke call has to be changed by hand.
      MonoMethod* method = mono_class_get_method_from_name(script, e.name, e.parameters);
      *e.thunk = method != nullptr ? mono_method_get_unmanaged_thunk(method) : nullptr;
      if (*e.thunk == nullptr) {
        *error = std::string(kClass) + "." + e.name + " not found in " + assembly;
        return;
      }
    }
    // Set last, so a side with ok_ true has no null thunk and Invoke needs no check.
    ok_ = true;
  }

  ~MonoEngineSide() override {
    // Without a domain Mono never started, so there is nothing to shut down or clean up.
    if (domain_ == nullptr) return;
    // The library lets go of the script's delegates before the runtime ends.
    if (ok_) Invoke<void>(shutdown_);
    // Cleared after the script's Shutdown and before callbacks_, which it points to, goes away
    // with this object.
    gCallbacks.store(nullptr, std::memory_order_release);
    mono_jit_cleanup(domain_);
  }

  bool ok() const { return ok_; }

  const char* Language() const override { return "C#"; }
  std::string Runtime() const override { return runtime_; }
  std::string Error() const override {
    std::lock_guard<std::mutex> lock(gErrorMutex);
    return gError;
  }

  void Setup(jobject activity, const EngineCallbacks& callbacks) override {
    // The published pointer refers to this member copy, so it does not depend on how long the
    // caller's object lives. The copy is complete before the store, and the store comes before the
    // script's Setup runs.
    callbacks_ = callbacks;
    gCallbacks.store(&callbacks_, std::memory_order_release);
    Invoke<void>(setup_, static_cast<void*>(activity));
  }
  bool CheckCanMRC() override { return Invoke<int32_t>(checkCanMrc_) != 0; }
  void UpdateScreenSize(int width, int height) override { Invoke<void>(updateScreenSize_, width, height); }
  void GetRenderSize(float size[2]) override { Invoke<void>(getRenderSize_, static_cast<void*>(size)); }
  void GetTextureSize(float size[2]) override { Invoke<void>(getTextureSize_, static_cast<void*>(size)); }
  float GetCameraFov() override { return Invoke<float>(getCameraFov_); }
  void GetCameraPose(float position[3], float orientation[4], int platform) override {
    // Position in elements 0 to 2, orientation in 3 to 6. The starting values are the origin and
    // the identity rotation, which the caller receives if the script throws before writing
    // anything.
    float pose[7] = {0, 0, 0, 0, 0, 0, 1};
    Invoke<void>(getCameraPose_, static_cast<void*>(pose), platform);
    std::copy(pose, pose + 3, position);
    std::copy(pose + 3, pose + 7, orientation);
  }
  void SetLocatorCamera(uint32_t texture) override {
    // The texture name travels as a pointer-sized integer, not as an address: texture 5 becomes
    // the pointer value 5.
    Invoke<void>(setLocatorCamera_, reinterpret_cast<void*>(static_cast<uintptr_t>(texture)));
  }
  void StartService() override { Invoke<void>(startService_); }
  void StartMrcService() override { Invoke<void>(startMrcService_); }
  void SetAppPageState(int state) override { Invoke<void>(setAppPageState_, state); }

  FrameValues Frame(float deltaSeconds, int platform) override {
    // The script fills this by index: 0 to 2 position, 3 to 6 orientation, 7 field of view, 8 and
    // 9 render size. The 1 at index 6 makes the default orientation the identity.
    float values[10] = {0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    Invoke<void>(frame_, deltaSeconds, platform, static_cast<void*>(values));
    FrameValues v;
    std::copy(values, values + 3, v.position);
    std::copy(values + 3, values + 7, v.orientation);
    v.fov = values[7];
    std::copy(values + 8, values + 10, v.renderSize);
    return v;
  }

  void UpdatePosOffset(float x, float y) override { Invoke<void>(updatePosOffset_, x, y); }
  void UpdateCameraInfo(float fov, float pitch) override { Invoke<void>(updateCameraInfo_, fov, pitch); }
  void SetCameraPose() override { Invoke<void>(setCameraPose_); }

 private:
  // A static method's thunk takes its arguments and where an exception goes.
  template <class R, class... A>
  R Invoke(void* thunk, A... args) {
    MonoException* exception = nullptr;
    // The thunk's C signature is rebuilt from the argument types: Invoke<void>(updateScreenSize_,
    // 720, 1280) calls a void (*)(int, int, MonoException**). Because the types are deduced,
    // callers cast arrays and handles to void* and pass exactly the type the thunk expects.
    auto call = reinterpret_cast<R (*)(A..., MonoException**)>(thunk);
    if constexpr (std::is_void_v<R>) {
      call(args..., &exception);
      Check(exception);
    } else {
      const R result = call(args..., &exception);
      Check(exception);
      return result;
    }
  }

  // Records the exception and lets the caller carry on, so a failed call shows up only in Error.
  static void Check(MonoException* exception) {
    if (exception == nullptr) return;
    MonoString* text = mono_object_to_string(reinterpret_cast<MonoObject*>(exception), nullptr);
    NoteError("the C# side threw: " + Utf8(text));
  }

  MonoDomain* domain_ = nullptr;
  bool ok_ = false;
  std::string runtime_ = "Mono";
  // gCallbacks points here from Setup until the destructor.
  EngineCallbacks callbacks_;
  void* setup_ = nullptr;
  void* shutdown_ = nullptr;
  void* checkCanMrc_ = nullptr;
  void* updateScreenSize_ = nullptr;
  void* getRenderSize_ = nullptr;
  void* getTextureSize_ = nullptr;
  void* getCameraFov_ = nullptr;
  void* getCameraPose_ = nullptr;
  void* setLocatorCamera_ = nullptr;
  void* startService_ = nullptr;
  void* startMrcService_ = nullptr;
  void* setAppPageState_ = nullptr;
  void* frame_ = nullptr;
  void* updatePosOffset_ = nullptr;
  void* updateCameraInfo_ = nullptr;
  void* setCameraPose_ = nullptr;
};

}  // namespace

std::unique_ptr<EngineSide> MakeMonoEngineSide(const std::string& assembly, const std::string& pluginPath,
                                               std::string* error) {
  // On failure the side is destroyed on return, and its destructor ends Mono if it had started.
  auto side = std::make_unique<MonoEngineSide>(assembly, pluginPath, error);
  if (!side->ok()) return nullptr;
  return side;
}
