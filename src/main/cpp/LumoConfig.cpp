#include "LumoConfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <json/json.h>

#include "Log.h"
#include "PlatformSeams.h"

extern "C" {
__attribute__((visibility("default"))) const char* CONFIG_PATH = "/storage/emulated/0/LumoConfig/mrc_config.json";
__attribute__((visibility("default"))) const char* CONFIG_FOLDER_PATH = "/storage/emulated/0/LumoConfig";
}

namespace {

// The whole file as text, up to its first zero byte; empty when it cannot be
// opened for reading and update.
std::string ReadConfigText() {
  FILE* file = std::fopen(DevicePath(CONFIG_PATH).c_str(), "r+");
  if (file == nullptr) return std::string();
  std::string text;
  if (std::fseek(file, 0, SEEK_END) == 0) {
    long length = std::ftell(file);
    if (length > 0 && std::fseek(file, 0, SEEK_SET) == 0) {
      char* buffer = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
      if (buffer != nullptr) {
        size_t got = std::fread(buffer, 1, static_cast<size_t>(length), file);
        buffer[got] = '\0';
        text.assign(buffer);
        std::free(buffer);
      }
    }
  }
  std::fclose(file);
  return text;
}

// Writes text to path through a temporary file in the same folder, so that a
// crash or power loss leaves either the old file or the new one.
bool WriteFileAtomically(const std::string& path, const std::string& text) {
  const std::string temp = path + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const char* data = text.data();
  size_t left = text.size();
  bool ok = true;
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (ok && std::rename(temp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) ::unlink(temp.c_str());
  return ok;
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
  const std::string text = ReadConfigText();
  Json::Value root;
  bool parsed = false;
  try {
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
    const Json::Value& r = root;
    posX = r["posX"].asFloat();
    posY = r["posY"].asFloat();
    posZ = r["posZ"].asFloat();
    rotX = r["rotX"].asFloat();
    rotY = r["rotY"].asFloat();
    rotZ = r["rotZ"].asFloat();
    rotW = r["rotW"].asFloat();
    offsetX = r["offsetX"].asFloat();
    offsetY = r["offsetY"].asFloat();
    offsetZ = r["offsetZ"].asFloat();
    fov = r["fov"].asFloat();
    pitch = r["pitch"].asFloat();
    yaw = r["yaw"].asFloat();
    if (r.isMember("width")) width = r["width"].asInt();
    if (r.isMember("height")) height = r["height"].asInt();
    LOGI("LumoConfig Load Ok! %f %f %f , %f %f %f %f , %f %f %f , %f %f %f , %d %d", double(posX), double(posY),
         double(posZ), double(rotX), double(rotY), double(rotZ), double(rotW), double(offsetX), double(offsetY),
         double(offsetZ), double(fov), double(pitch), double(yaw), int(width), int(height));
  } catch (const std::exception&) {
    LOGE("LumoConfig Load Error!");
  }
}

std::string LumoConfig::Serialize() const {
  Json::Value root(Json::objectValue);
  root["posX"] = double(posX);
  root["posY"] = double(posY);
  root["posZ"] = double(posZ);
  root["rotX"] = double(rotX);
  root["rotY"] = double(rotY);
  root["rotZ"] = double(rotZ);
  root["rotW"] = double(rotW);
  root["offsetX"] = double(offsetX);
  root["offsetY"] = double(offsetY);
  root["offsetZ"] = double(offsetZ);
  root["fov"] = double(fov);
  root["pitch"] = double(pitch);
  root["yaw"] = double(yaw);
  root["width"] = int(width);
  root["height"] = int(height);
  Json::FastWriter writer;
  return writer.write(root);
}

bool LumoConfig::AllFinite() const {
  const float values[] = {posX, posY, posZ, rotX, rotY, rotZ, rotW, offsetX, offsetY, offsetZ, fov, pitch, yaw};
  for (float v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

void LumoConfig::Save() {
  try {
    const std::string folder = DevicePath(CONFIG_FOLDER_PATH);
    if (::mkdir(folder.c_str(), 0777) == 0) LOGI("LumoConfig Create Folder %s", CONFIG_FOLDER_PATH);
    const std::string text = Serialize();
    // jsoncpp writes an infinity as 1e+9999 and a NaN as null: the first makes
    // the whole file unreadable, the second loses the value. Keep the last
    // good file instead.
    const bool written = AllFinite() && WriteFileAtomically(DevicePath(CONFIG_PATH), text);
    LOGI("LumoConfig Save %s", text.c_str());
    if (!written) LOGE("LumoConfig Save Error!");
  } catch (const std::exception&) {
    LOGE("LumoConfig Save Error!");
  }
}
