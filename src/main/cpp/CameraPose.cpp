#include "CameraPose.h"

#include <cmath>
#include <cstdint>
#include <glm/geometric.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>
#include <string>

#include "Export.h"
#include "Log.h"
#include "LumoConfig.h"
#include "LumoLocator.h"
#include "LumoMRCTool.h"
#include "PortableMath.h"
#include "TrackingPlatform.h"

namespace {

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

// Platform 1: the converted pose p, q reduced to its heading, turned half
// round, then by yaw and pitch (degrees), shifted forward and by the offset
// in the final orientation's axes. Quaternions are x, y, z, w. One caller,
// so it is inlined into the per-frame GetCameraPose.
void CalibratedPose(const float p[3], const float q[4], float yawDegrees, float pitchDegrees, const float offset[3],
                    float outP[3], float outQ[4]) {
  // Keep only the heading (not renormalised), turn it half round, then apply
  // the configured yaw and pitch.
  const float qy = q[1];
  const float qw = q[3];
  const Quat heading = {0, qy, 0, qw};
  const float a = yawDegrees * kDegToRad;
  const Quat yawTurn = {0, std::sin(a * 0.5f), 0, std::cos(a * 0.5f)};
  const float b = pitchDegrees * kDegToRad;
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
  translation[3] = glm::vec4(offset[0], offset[1], offset[2], 1.0f);
  const glm::vec4 d = (rotation * translation) * glm::vec4(0, 0, 0, 1);

  outP[0] = (p[0] + k.x) + d.x;
  outP[1] = (p[1] + k.y) + d.y;
  outP[2] = (p[2] + k.z) + d.z;
  outQ[0] = m.x;
  outQ[1] = m.y;
  outQ[2] = m.z;
  outQ[3] = m.w;
}

}  // namespace

bool OffsetForShift(float fov, float planeDistance, int32_t textureWidth, int32_t textureHeight, float horizontal,
                    float vertical, PictureShift* out) {
  // The tangents are the library's own, so that every libm gives these bits.
  const double t = lumomath::Tan(((double(fov) * 0.5) * 3.1415926) / 180);
  const float h = static_cast<float>(t * planeDistance + t * planeDistance);
  const float w = (static_cast<float>(textureWidth) * h) / static_cast<float>(textureHeight);
  const float offsetY = -(h * vertical);
  const float r = -(w * horizontal) / planeDistance;
  const float yaw = static_cast<float>(double(lumomath::AtanF(r) * 180.0f) / 3.1415926);
  out->pictureWidth = w;
  out->pictureHeight = h;
  out->offsetY = offsetY;
  out->yaw = yaw;
  return std::isfinite(offsetY) && std::isfinite(yaw);
}

namespace {

// The float near `start` (within a few steps of it) whose image under `f`
// is nearest `target`: a shift the headset reads as a float, for which the
// arithmetic gives back the calibration's own value, wherever one exists.
template <class F>
float NearestPreimage(double start, float target, F f) {
  float best = static_cast<float>(start);
  float bestMiss = std::fabs(f(best) - target);
  float down = best;
  float up = best;
  for (int i = 0; i < 8 && bestMiss != 0; ++i) {
    down = std::nextafter(down, -HUGE_VALF);
    up = std::nextafter(up, HUGE_VALF);
    for (const float candidate : {down, up}) {
      const float miss = std::fabs(f(candidate) - target);
      if (miss < bestMiss) {
        best = candidate;
        bestMiss = miss;
      }
    }
  }
  return best;
}

}  // namespace

bool ShiftForOffset(float fov, float planeDistance, int32_t textureWidth, int32_t textureHeight, float offsetY,
                    float yaw, double* horizontal, double* vertical) {
  if (textureWidth <= 0 || textureHeight <= 0 || !(std::fabs(yaw) <= 90) || !std::isfinite(offsetY)) return false;
  PictureShift size;
  if (!OffsetForShift(fov, planeDistance, textureWidth, textureHeight, 0, 0, &size)) return false;
  const float w = size.pictureWidth;
  const float h = size.pictureHeight;
  if (!(w != 0 && h != 0)) return false;
  // yaw = atan(-(w * x) / planeDistance) in degrees, offsetY = -(h * y).
  const double x = -(lumomath::Tan((double(yaw) * 3.1415926) / 180) * planeDistance) / w;
  const double y = -double(offsetY) / h;
  if (!std::isfinite(x) || !std::isfinite(y)) return false;
  PictureShift at;
  const float fx = NearestPreimage(x, yaw, [&](float v) {
    OffsetForShift(fov, planeDistance, textureWidth, textureHeight, v, 0, &at);
    return at.yaw;
  });
  const float fy = NearestPreimage(y, offsetY, [&](float v) {
    OffsetForShift(fov, planeDistance, textureWidth, textureHeight, 0, v, &at);
    return at.offsetY;
  });
  *horizontal = double(fx) + 0.0;  // no negative zero
  *vertical = double(fy) + 0.0;
  return true;
}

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
  float outQ[4] = {q[0], q[1], q[2], q[3]};
  if (platform == 1) {
    const float offset[3] = {config.offsetX, config.offsetY, config.offsetZ};
    CalibratedPose(p, q, config.yaw, config.pitch, offset, outP, outQ);
  }
  for (int i = 0; i < 3; ++i) position[i] = outP[i];
  for (int i = 0; i < 4; ++i) orientation[i] = outQ[i];
  lumolog::LogInfoFast("GetCameraPose:", outP[0], "  ", outP[1], "  ", outP[2], " , ", outQ[3], "  ", outQ[0], "  ",
                       outQ[1], "  ", outQ[2]);
}

LUMO_EXPORT void SetCameraPose() {
  float p[3] = {0, 0, 0};
  float q[4] = {0, 0, 0, 0};
  LVR_GetGlobalPoint(p, q, 1);
  // A pose the next start would refuse to load is not recorded.
  static constexpr const char* kKeys[7] = {"posX", "posY", "posZ", "rotX", "rotY", "rotZ", "rotW"};
  const float values[7] = {p[0], p[1], p[2], q[0], q[1], q[2], q[3]};
  for (int i = 0; i < 7; ++i) {
    const std::string why = LumoConfig::Refusal(kKeys[i], values[i]);
    if (!why.empty()) {
      LOGE("SetCameraPose Error! %s %f %s", kKeys[i], double(values[i]), why.c_str());
      return;
    }
  }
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
  // A recorded pose is calibration the user made: kept even if the
  // application ends before the next shift.
  config.Save();
}

LUMO_EXPORT void UpdateCameraInfo(float fov, float pitch) {
  LOGI("UpdateCameraInfo:%f   %f", double(fov), double(pitch));
  // A pitch that is not finite makes every pose NaN; a field of view outside
  // (0, 180) is no lens. The values the record has stay.
  if (!(fov > 0 && fov < LumoConfig::kMaxFov) || !std::isfinite(pitch)) {
    LOGE("UpdateCameraInfo Error! fov must be within (0, 180) and pitch finite: %f %f", double(fov), double(pitch));
    return;
  }
  LumoConfig& config = Singleton<LumoConfig>::Instance();
  config.fov = fov;
  config.pitch = pitch;
  config.Save();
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
