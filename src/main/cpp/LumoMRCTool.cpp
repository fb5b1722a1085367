#include "LumoMRCTool.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/system_properties.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <glm/geometric.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>
#include <string>

#include "Export.h"
#include "Log.h"
#include "LumoConfig.h"
#include "LumoJavaPlugin.h"
#include "LumoLocator.h"
#include "RelaxedAtomic.h"
#include "ThreadManager.h"
#include "TrackingPlatform.h"

namespace {

// "1.1.0, <build date> - <build time>".
char lumoVersion[256];

// Bytes 22, 255, 39, 0: the fill colour of the compositor with alpha 0.
constexpr uint8_t kFrontCullColor[4] = {22, 255, 39, 0};

// ---- recenter monitoring -----------------------------------------------------
RelaxedAtomic<MRCInfoChangedCallback> OnMRCInfoChanged{nullptr};
RelaxedAtomic<RecenterCallback> OnRecenter{nullptr};
RelaxedAtomic<bool> useRecenterListener{false};
// Polling state, main thread only.
float checkInterval = 0;
bool startCheck = false;
float rot_last = 0;

constexpr float kPollPeriod = 1.0f;
constexpr int kListenerVersion = 140;

void OnRecenterListener(int) {
  RecenterCallback callback = OnRecenter;
  if (callback == nullptr) return;
  LOGI("OnRecenter");
  callback();
}

std::string GetSystemProperty(const char* name) {
  char value[PROP_VALUE_MAX] = {0};
  __system_property_get(name, value);
  return value;
}

// ---- pose arithmetic, single precision -------------------------------------
struct Quat {
  float x, y, z, w;
};

// Hamilton product a * b, its terms summed in this order (glm::quat sums y's
// differently, which changes the last bit).
Quat Mul(const Quat& a, const Quat& b) {
  return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
          a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}

constexpr float kDegToRad = 0.017453292f;
constexpr Quat kHalfTurn = {0, 1, 0, -4.371139e-8f};
constexpr float kForwardShift = 0.04f;

void PrintVersion() {
  std::snprintf(lumoVersion, sizeof(lumoVersion), "%d.%d.%d, %s - %s", 1, 1, 0, __DATE__, __TIME__);
  LOGI("LumoToolsVersion=%s", lumoVersion);
}

}  // namespace

// ---- entry and setup -----------------------------------------------------------

LUMO_EXPORT jint JNI_OnLoad(JavaVM* vm, void*) {
  Singleton<LumoJavaPlugin>::Instance().InitEnv(vm);
  return JNI_VERSION_1_6;
}

LUMO_EXPORT void SetupMRCTool(jobject activity) {
  LOGI("SetupMRCTool: %p", static_cast<void*>(activity));
  PrintVersion();
  Singleton<LumoJavaPlugin>::Instance().InitMRCTool(activity);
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
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) list = nullptr;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if (entry->ifa_name == nullptr || std::strcmp(entry->ifa_name, "wlan0") != 0) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    inet_ntop(AF_INET, &in->sin_addr, address, sizeof(address));
    LOGI("%s IP Address %s\n", entry->ifa_name, address);
    break;
  }
  if (list != nullptr) freeifaddrs(list);
  // Without a VM (or a Java string) the caller gets a text of our own instead.
  static thread_local char fallback[16];
  std::memcpy(fallback, address, sizeof(address));
  JNIEnv* env = Singleton<LumoJavaPlugin>::Instance().AttachCurrentThread();
  if (env == nullptr) return fallback;
  jstring text = env->NewStringUTF(address);
  const char* chars = text != nullptr ? env->GetStringUTFChars(text, nullptr) : nullptr;
  if (env->ExceptionCheck()) env->ExceptionClear();  // out of memory in the VM
  // The characters are a copy that outlives the string. The host's main thread
  // never returns to Java, so its local references would pile up per call.
  if (text != nullptr) env->DeleteLocalRef(text);
  return chars != nullptr ? chars : fallback;
}

LUMO_EXPORT void GetFrontCullColor(uint8_t* out) {
  std::memcpy(out, kFrontCullColor, sizeof(kFrontCullColor));
  LOGI("GetFrontCullColor %d %d %d %d", kFrontCullColor[0], kFrontCullColor[1], kFrontCullColor[2], kFrontCullColor[3]);
}

// ---- recenter monitoring and capture-info relay ------------------------------

LUMO_EXPORT void SetMRCInfoChangedCallBack(MRCInfoChangedCallback callback) {
  LOGI("SetMRCInfoChangedCallBack:%p", reinterpret_cast<void*>(callback));
  OnMRCInfoChanged = callback;
}

LUMO_EXPORT void SetOnRecenterCallBack(RecenterCallback callback) {
  LOGI("SetOnRecenterCallBack:%p", reinterpret_cast<void*>(callback));
  OnRecenter = callback;
  if (!useRecenterListener && LVR_GetVersion() > kListenerVersion) {
    useRecenterListener = true;
    LOGI("SetOnRecenterCallBack useRecenterListener:%d", 1);
    LVR_RegisterBoundaryChangedCallback(OnRecenterListener);
  }
}

LUMO_EXPORT void OnMRCUpdate(float deltaSeconds) {
  if (useRecenterListener) return;
  checkInterval += deltaSeconds;
  if (checkInterval < kPollPeriod) return;
  checkInterval = 0;
  float position[4] = {0, 0, 0, 0};
  float rotation[4] = {0, 0, 0, 0};
  LVR_GetOriginAxis(position, rotation);
  const float w = rotation[3];
  if (!startCheck) {
    startCheck = true;
    rot_last = w;
  }
  if (w == rot_last) return;  // a NaN never equals: it counts as a change
  RecenterCallback callback = OnRecenter;
  if (callback == nullptr) return;  // stays pending until a receiver is registered
  LOGI("OnRecenter");
  callback();
  rot_last = w;
}

LUMO_EXPORT bool CheckCanMRC() {
  const int value = std::atoi(GetSystemProperty("sys.lumo.presentation.on").c_str());
  lumolog::LogInfoFast("CheckCanMRC:", value);
  return value == 0 || value == 4 || value == 16;
}

LUMO_EXPORT void Java_com_lumo_mrctool_MRCManager_onMRCInfoChanged(JNIEnv*, jobject, jfloat v0, jfloat v1, jfloat v2,
                                                                   jfloat v3, jfloat v4, jfloat v5, jfloat v6) {
  MRCInfoChangedCallback callback = OnMRCInfoChanged;
  if (callback == nullptr) return;
  LOGI("onMRCInfoChanged:%f  %f  %f  %f  %f  %f  %f", double(v0), double(v1), double(v2), double(v3), double(v4),
       double(v5), double(v6));
  callback(v0, v1, v2, v3, v4, v5, v6);
}

// ---- camera pose -------------------------------------------------------------------

LUMO_EXPORT float GetCameraFov() {
  const float fov = Singleton<LumoConfig>::Instance().fov;
  lumolog::LogInfoFast("GetCameraFov: ", fov);
  return fov;
}

LUMO_EXPORT void GetRenderSize(float* out) {
  LumoConfig& config = Singleton<LumoConfig>::Instance();
  out[0] = static_cast<float>(int32_t(config.width));
  out[1] = static_cast<float>(int32_t(config.height));
}

LUMO_EXPORT void GetCameraPose(float* position, float* orientation, int32_t platform) {
  LumoConfig& config = Singleton<LumoConfig>::Instance();
  float p[3] = {config.posX, config.posY, config.posZ};
  float q[4] = {config.rotX, config.rotY, config.rotZ, config.rotW};
  lumolog::LogInfoFast("GetCameraPose platform: ", int(platform), " origin:", p[0], "  ", p[1], "  ", p[2], " , ", q[3],
                       "  ", q[0], "  ", q[1], "  ", q[2]);
  LVR_ConvertGlobalPoint(p, q);

  float outP[3] = {p[0], p[1], p[2]};
  Quat outQ = {q[0], q[1], q[2], q[3]};
  if (platform == 1) {
    // Keep only the heading (not renormalised), turn it half round, then apply
    // the configured yaw and pitch.
    const float qy = q[1];
    const float qw = q[3];
    const Quat heading = {0, qy, 0, qw};
    const float a = config.yaw * kDegToRad;
    const Quat yawTurn = {0, std::sin(a * 0.5f), 0, std::cos(a * 0.5f)};
    const float b = config.pitch * kDegToRad;
    const Quat pitchTurn = {std::sin(b * 0.5f), 0, 0, std::cos(b * 0.5f)};
    const Quat m = Mul(Mul(Mul(heading, kHalfTurn), yawTurn), pitchTurn);

    // Forward shift along the heading's local +z: v + 2(w(u x v) + u x (u x v)).
    const glm::vec3 u(0, qy, 0);
    const glm::vec3 v(0, 0, kForwardShift);
    const glm::vec3 uv = glm::cross(u, v);
    const glm::vec3 uuv = glm::cross(u, uv);
    const glm::vec3 k = v + 2.0f * (qw * uv + uuv);

    // Offset in the axes of the final orientation: R(m) * T(offset) * origin.
    glm::mat4 rotation(1.0f);  // glm is column-major: rotation[column][row]
    rotation[0][0] = 1 - 2 * (m.y * m.y + m.z * m.z);
    rotation[1][0] = 2 * (m.x * m.y - m.w * m.z);
    rotation[2][0] = 2 * (m.x * m.z + m.w * m.y);
    rotation[0][1] = 2 * (m.x * m.y + m.w * m.z);
    rotation[1][1] = 1 - 2 * (m.x * m.x + m.z * m.z);
    rotation[2][1] = 2 * (m.y * m.z - m.w * m.x);
    rotation[0][2] = 2 * (m.x * m.z - m.w * m.y);
    rotation[1][2] = 2 * (m.y * m.z + m.w * m.x);
    rotation[2][2] = 1 - 2 * (m.x * m.x + m.y * m.y);
    glm::mat4 translation(1.0f);
    translation[3] = glm::vec4(config.offsetX.load(), config.offsetY.load(), config.offsetZ.load(), 1.0f);
    const glm::vec4 d = (rotation * translation) * glm::vec4(0, 0, 0, 1);

    outP[0] = (p[0] + k.x) + d.x;
    outP[1] = (p[1] + k.y) + d.y;
    outP[2] = (p[2] + k.z) + d.z;
    outQ = m;
  }
  position[0] = outP[0];
  position[1] = outP[1];
  position[2] = outP[2];
  orientation[0] = outQ.x;
  orientation[1] = outQ.y;
  orientation[2] = outQ.z;
  orientation[3] = outQ.w;
  lumolog::LogInfoFast("GetCameraPose:", outP[0], "  ", outP[1], "  ", outP[2], " , ", outQ.w, "  ", outQ.x, "  ",
                       outQ.y, "  ", outQ.z);
}

LUMO_EXPORT void SetCameraPose() {
  float p[3] = {0, 0, 0};
  float q[4] = {0, 0, 0, 0};
  LVR_GetGlobalPoint(p, q, 1);
  LumoConfig& config = Singleton<LumoConfig>::Instance();
  config.posX = p[0];
  config.posY = p[1];
  config.posZ = p[2];
  config.rotX = q[0];
  config.rotY = q[1];
  config.rotZ = q[2];
  config.rotW = q[3];
  LOGI("SetCameraPose:%f  %f  %f , %f  %f  %f  %f", double(p[0]), double(p[1]), double(p[2]), double(q[3]),
       double(q[0]), double(q[1]), double(q[2]));
  config.offsetX = 0;
  config.offsetY = 0;
  config.offsetZ = 0;
  config.pitch = 0;
  config.yaw = 0;
}

LUMO_EXPORT void UpdateCameraInfo(float fov, float pitch) {
  LOGI("UpdateCameraInfo:%f   %f", double(fov), double(pitch));
  LumoConfig& config = Singleton<LumoConfig>::Instance();
  config.fov = fov;
  config.pitch = pitch;
}

LUMO_EXPORT void UpdateScreenSize(int32_t width, int32_t height) {
  LOGI("UpdateScreenSize:%d %d", int(width), int(height));
  LumoConfig& config = Singleton<LumoConfig>::Instance();
  config.width = width;
  config.height = height;
  Singleton<LumoLocator>::Instance().SetTextureSize(width, height);
}

LUMO_EXPORT void UpdatePosOffset(float horizontal, float vertical) {
  Singleton<LumoLocator>::Instance().UpdatePosOffset(horizontal, vertical);
}

LUMO_EXPORT void GetTextureSize(float* out) {
  const glm::vec2 size = Singleton<LumoLocator>::Instance().GetTextureSize();
  out[0] = size.x;
  out[1] = size.y;
}
