#include "LumoConfig.h"

#include <fcntl.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

#include "ConfigSaver.h"
#include "FloatNarrowing.h"
#include "Log.h"
#include "LumoMRCTool.h"
#include "LumoStorage.h"

extern "C" {
__attribute__((visibility("default"))) const char* CONFIG_PATH = "/storage/emulated/0/LumoConfig/mrc_config.json";
__attribute__((visibility("default"))) const char* CONFIG_FOLDER_PATH = "/storage/emulated/0/LumoConfig";
}

namespace {

// The whole file as text, up to its first zero byte, without a UTF-8
// byte-order mark before it; empty when it cannot be read, is not a regular
// file (a FIFO would block the caller until someone writes to it), or is too
// large to be a configuration. Read-only files and file systems are read as
// well.
std::string ReadConfigText() {
  const std::string path = Singleton<LumoStorage>::Instance().ConfigFileToRead();
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::string();
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= LumoConfig::kMaxFileBytes) {
    text.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < text.size()) {
      const ssize_t n = ::read(fd, &text[got], text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
  }
  ::close(fd);
  const size_t zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  return text;
}

// The record's saved fields, copied at once.
struct Values {
  float posX, posY, posZ, rotX, rotY, rotZ, rotW, offsetX, offsetY, offsetZ, fov, pitch, yaw;
  int32_t width, height;
};

Values Take(const LumoConfig& c) {
  return Values{c.posX,    c.posY,    c.posZ, c.rotX,  c.rotY, c.rotZ,  c.rotW,  c.offsetX,
                c.offsetY, c.offsetZ, c.fov,  c.pitch, c.yaw,  c.width, c.height};
}

// The record as the file's object: reals widened from float, two integers.
Json::Value ToJson(const Values& c) {
  Json::Value root(Json::objectValue);
  root["posX"] = double(c.posX);
  root["posY"] = double(c.posY);
  root["posZ"] = double(c.posZ);
  root["rotX"] = double(c.rotX);
  root["rotY"] = double(c.rotY);
  root["rotZ"] = double(c.rotZ);
  root["rotW"] = double(c.rotW);
  root["offsetX"] = double(c.offsetX);
  root["offsetY"] = double(c.offsetY);
  root["offsetZ"] = double(c.offsetZ);
  root["fov"] = double(c.fov);
  root["pitch"] = double(c.pitch);
  root["yaw"] = double(c.yaw);
  root["width"] = int(c.width);
  root["height"] = int(c.height);
  return root;
}

// jsoncpp writes an infinity as 1e+9999, which its reader rejects (the whole
// file would stop loading), and a NaN as null, which reads back as 0.
bool AllFinite(const Json::Value& root) {
  for (const Json::Value& v : root) {
    if (v.isDouble() && !std::isfinite(v.asDouble())) return false;
  }
  return true;
}

bool WriteAll(int fd, const std::string& text) {
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// Replaces path with text through a temporary file in the same folder: after
// a crash or power loss the path holds the old bytes or the new ones, never a
// torn or empty file. A file we may not write is left alone, as an open for
// writing would.
bool WriteFileAtomically(const std::string& folder, const std::string& path, const std::string& text) {
  struct stat old {};
  const bool replacing = ::stat(path.c_str(), &old) == 0;
  if (replacing && ::access(path.c_str(), W_OK) != 0) return false;

  // The temporary file is always a new one: whatever holds its name (left by
  // a killed save, or a link planted there) is removed first, and the open
  // neither reuses an existing file nor follows a link.
  const std::string temp = path + ".tmp";
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  if (replacing && S_ISREG(old.st_mode)) ::fchmod(fd, old.st_mode & 07777);
  bool ok = WriteAll(fd, text) && ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (ok && std::rename(temp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  // The rename itself reaches the disk with the folder.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

// What a save writes, and where: taken on the caller, written on the saver.
struct SaveRequest {
  Values values;
  std::string deviceFolder;  // for the log
  std::string folder;
  std::string path;
};

// Runs on the saver's thread. The Save line shows the text it wrote (or
// tried to write); the Error line follows it when the file was not replaced.
void WriteSave(const SaveRequest& request) {
  try {
    const Json::Value root = ToJson(request.values);
    if (::mkdir(request.folder.c_str(), 0777) == 0) LOGI("LumoConfig Create Folder %s", request.deviceFolder.c_str());
    Json::FastWriter writer;
    const std::string text = writer.write(root);
    const bool written = AllFinite(root) && WriteFileAtomically(request.folder, request.path, text);
    LOGI("LumoConfig Save %s", text.c_str());
    if (!written) LOGE("LumoConfig Save Error!");
  } catch (const std::exception&) {
    LOGE("LumoConfig Save Error!");
  }
}

// A float member, narrowed as IEEE rounding does (asFloat is undefined
// beyond the float range), refused like a member of the wrong type when it
// is not finite or beyond `limit`.
float BoundedFloat(const Json::Value& root, const char* key, float limit) {
  const float value = NarrowToFloat(root[key].asDouble());
  if (!std::isfinite(value) || std::fabs(value) > limit) throw std::range_error(key);
  return value;
}

// A field of view below 180 degrees, or 0: none set yet.
float FieldOfView(const Json::Value& root, const char* key) {
  const float value = BoundedFloat(root, key, LumoConfig::kMaxFov);
  if (value < 0 || value >= LumoConfig::kMaxFov) throw std::range_error(key);
  return value;
}

// A render size of at least one pixel, and no larger than a texture can be.
int32_t RenderSize(const Json::Value& root, const char* key) {
  const int value = root[key].asInt();
  if (value < 1 || value > LumoConfig::kMaxRenderSide) throw std::range_error(key);
  return value;
}

}  // namespace

void LumoConfig::Init() {
  posX = 0;
  posY = 0;
  posZ = 0;
  rotX = 0;
  rotY = 0;
  rotZ = 0;
  rotW = 0;
  offsetX = 0;
  offsetY = 0;
  offsetZ = 0;
  fov = 0;
  pitch = 0;
  width = 720;
  height = 1280;
  Load();
}

void LumoConfig::Load() {
  // A save asked for earlier is what the file holds, as far as this thread knows.
  WaitForSaves();
  Json::Value root;
  bool parsed = false;
  try {
    const std::string text = ReadConfigText();
    Json::Reader reader;
    parsed = reader.parse(text, root, true);
  } catch (const std::exception&) {
    // The reader throws instead of failing on text nested past its limit.
    parsed = false;
  }
  if (!parsed) {
    LOGE("LumoConfig Load Error!");
    return;
  }
  try {
    // Member by member, so that a bad member keeps those before it.
    const Json::Value& r = root;
    constexpr float kDistance = LumoConfig::kMaxDistance;
    constexpr float kComponent = LumoConfig::kMaxQuaternionComponent;
    constexpr float kAngle = FLT_MAX;
    posX = BoundedFloat(r, "posX", kDistance);
    posY = BoundedFloat(r, "posY", kDistance);
    posZ = BoundedFloat(r, "posZ", kDistance);
    rotX = BoundedFloat(r, "rotX", kComponent);
    rotY = BoundedFloat(r, "rotY", kComponent);
    rotZ = BoundedFloat(r, "rotZ", kComponent);
    rotW = BoundedFloat(r, "rotW", kComponent);
    offsetX = BoundedFloat(r, "offsetX", kDistance);
    offsetY = BoundedFloat(r, "offsetY", kDistance);
    offsetZ = BoundedFloat(r, "offsetZ", kDistance);
    fov = FieldOfView(r, "fov");
    pitch = BoundedFloat(r, "pitch", kAngle);
    yaw = BoundedFloat(r, "yaw", kAngle);
    if (r.isMember("width")) width = RenderSize(r, "width");
    if (r.isMember("height")) height = RenderSize(r, "height");
    LOGI("LumoConfig Load Ok! %f %f %f , %f %f %f %f , %f %f %f , %f %f %f , %d %d", double(posX), double(posY),
         double(posZ), double(rotX), double(rotY), double(rotZ), double(rotW), double(offsetX), double(offsetY),
         double(offsetZ), double(fov), double(pitch), double(yaw), int(width), int(height));
  } catch (const std::exception&) {
    LOGE("LumoConfig Load Error!");
  }
}

std::string LumoConfig::Serialize() const {
  Json::FastWriter writer;
  return writer.write(ToJson(Take(*this)));
}

void LumoConfig::Save() {
  try {
    // The caller only copies; the folder, the write, the fsync and the
    // rename happen on the saver's thread.
    const LumoStorage& storage = Singleton<LumoStorage>::Instance();
    SaveRequest request{Take(*this), storage.DeviceConfigFolder(), storage.ConfigFolder(), storage.ConfigFile()};
    Singleton<ConfigSaver>::Instance().Submit([request = std::move(request)] { WriteSave(request); });
  } catch (const std::exception&) {
    LOGE("LumoConfig Save Error!");
  }
}

void LumoConfig::WaitForSaves() { Singleton<ConfigSaver>::Instance().WaitForWrites(); }
