// Entry and setup, and the small exports of the host bridge: pause, the
// host's capture service, the headset's address, the fill colour and the
// capture permission. Threads as include/LumoMRCTool.h gives them.
#include "LumoMRCTool.h"

#include <sys/system_properties.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Export.h"
#include "Log.h"
#include "LumoConfig.h"
#include "LumoJavaPlugin.h"
#include "LumoStorage.h"
#include "LumoVersion.h"
#include "NetworkInterfaces.h"
#include "ThreadManager.h"

namespace {

// "<version>, <build date> - <build time>".
char lumoVersion[256];

// Bytes 22, 255, 39, 0: the fill colour of the compositor with alpha 0.
constexpr uint8_t kFrontCullColor[4] = {22, 255, 39, 0};

std::string GetSystemProperty(const char* name) {
  char value[PROP_VALUE_MAX] = {0};
  __system_property_get(name, value);
  return value;
}

void PrintVersion() {
  std::snprintf(lumoVersion, sizeof(lumoVersion), "%s, %s - %s", LUMO_VERSION, __DATE__, __TIME__);
  LOGI("LumoToolsVersion=%s", lumoVersion);
}

}  // namespace

LUMO_EXPORT jint JNI_OnLoad(JavaVM* vm, void*) {
  Singleton<LumoJavaPlugin>::Instance().InitEnv(vm);
  return JNI_VERSION_1_6;
}

LUMO_EXPORT void SetupMRCTool(jobject activity) {
  LOGI("SetupMRCTool: %p", static_cast<void*>(activity));
  PrintVersion();
  LumoJavaPlugin& java = Singleton<LumoJavaPlugin>::Instance();
  java.InitMRCTool(activity);
  // Before the configuration is read: the folder decides where from.
  Singleton<LumoStorage>::Instance().Choose([&java] { return java.AttachCurrentThread(); }, java.activity);
  Singleton<LumoConfig>::Instance().Init();
  Singleton<ThreadManager>::Instance().Init(2);
}

LUMO_EXPORT void OnMRCPause(bool paused) {
  LOGI("OnMRCPause: %d", paused ? 1 : 0);
  Singleton<LumoJavaPlugin>::Instance().EnableMRC(!paused);
}

LUMO_EXPORT void StartMrcService() {
  LumoConfig& config = Singleton<LumoConfig>::Instance();
  const int flag = int32_t(config.width) <= int32_t(config.height) ? 1 : 0;
  Singleton<LumoJavaPlugin>::Instance().StartMrcService(flag);
}

LUMO_EXPORT const char* GetLocalIp() {
  LOGI("GetLocalIp Start");
  char address[16] = {0};
  InterfaceAddress("wlan0", address);
  // The caller gets a text of this thread's own, valid until its next call:
  // the host (C#, C) has no way to give JNI's characters back.
  static thread_local char text[16];
  std::memcpy(text, address, sizeof(address));
  JNIEnv* env = Singleton<LumoJavaPlugin>::Instance().AttachCurrentThread();
  if (env == nullptr) return text;
  // Through a Java string as the host's side would make it; its characters
  // are copied and given back at once.
  jstring string = env->NewStringUTF(address);
  const char* chars = string != nullptr ? env->GetStringUTFChars(string, nullptr) : nullptr;
  if (env->ExceptionCheck()) env->ExceptionClear();  // out of memory in the VM
  if (chars != nullptr) {
    std::strncpy(text, chars, sizeof(text) - 1);
    text[sizeof(text) - 1] = '\0';
    env->ReleaseStringUTFChars(string, chars);
  }
  // The host's main thread never returns to Java, so its local references
  // would pile up per call.
  if (string != nullptr) env->DeleteLocalRef(string);
  return text;
}

LUMO_EXPORT void GetFrontCullColor(uint8_t* out) {
  std::memcpy(out, kFrontCullColor, sizeof(kFrontCullColor));
  LOGI("GetFrontCullColor %d %d %d %d", kFrontCullColor[0], kFrontCullColor[1], kFrontCullColor[2], kFrontCullColor[3]);
}

LUMO_EXPORT bool CheckCanMRC() {
  const int value = std::atoi(GetSystemProperty("sys.lumo.presentation.on").c_str());
  lumolog::LogInfoFast("CheckCanMRC:", value);
  return value == 0 || value == 4 || value == 16;
}
