#include "LumoConfig.h"

#include <fcntl.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

#include "Log.h"
#include "LumoMRCTool.h"
#include "PlatformSeams.h"

extern "C" {
__attribute__((visibility("default"))) const char* CONFIG_PATH = "/storage/emulated/0/LumoConfig/mrc_config.json";
__attribute__((visibility("default"))) const char* CONFIG_FOLDER_PATH = "/storage/emulated/0/LumoConfig";
}

namespace {

using FilePtr = std::unique_ptr<FILE, int (*)(FILE*)>;

// The whole file as text, up to its first zero byte; empty when it cannot be
// opened for reading and update, or is too large to be a configuration.
std::string ReadConfigText() {
  FilePtr file(std::fopen(DevicePath(CONFIG_PATH).c_str(), "r+"), &std::fclose);
  if (!file) return std::string();
  if (std::fseek(file.get(), 0, SEEK_END) != 0) return std::string();
  const long length = std::ftell(file.get());
  if (length <= 0 || length > LumoConfig::kMaxFileBytes || std::fseek(file.get(), 0, SEEK_SET) != 0) {
    return std::string();
  }
  std::string text(static_cast<size_t>(length), '\0');
  text.resize(std::fread(&text[0], 1, text.size(), file.get()));
  const size_t zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);
  return text;
}

// The record as the file's object: reals widened from float, two integers.
Json::Value ToJson(const LumoConfig& c) {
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

  const std::string temp = path + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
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

std::mutex saveMutex;  // one Save at a time: they share the temporary file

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
  Json::FastWriter writer;
  return writer.write(ToJson(*this));
}

void LumoConfig::Save() {
  try {
    std::lock_guard<std::mutex> lock(saveMutex);
    const Json::Value root = ToJson(*this);  // one snapshot for the check and the text
    const std::string folder = DevicePath(CONFIG_FOLDER_PATH);
    if (::mkdir(folder.c_str(), 0777) == 0) LOGI("LumoConfig Create Folder %s", CONFIG_FOLDER_PATH);
    Json::FastWriter writer;
    const std::string text = writer.write(root);
    const bool written = AllFinite(root) && WriteFileAtomically(folder, DevicePath(CONFIG_PATH), text);
    LOGI("LumoConfig Save %s", text.c_str());
    if (!written) LOGE("LumoConfig Save Error!");
  } catch (const std::exception&) {
    LOGE("LumoConfig Save Error!");
  }
}
