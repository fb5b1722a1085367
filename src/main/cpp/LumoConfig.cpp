#include "LumoConfig.h"

#include <dirent.h>
#include <fcntl.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <random>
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

// What the loader reads: the text, or why there is none. `kept` says the
// file is there and holds something of its own (a calibration the user may
// want back), so that refusing it must not cost it.
struct ConfigText {
  std::string text;
  std::string problem;  // "" when the text was read
  bool kept = false;
};

std::string ErrnoText(int error) { return std::strerror(error); }

// The whole file as text, up to its first zero byte, without a UTF-8
// byte-order mark before it; nothing when it cannot be read, is not a
// regular file (a FIFO would block the caller until someone writes to it),
// or is too large to be a configuration. Read-only files and file systems
// are read as well.
ConfigText ReadConfigText() {
  ConfigText out;
  const std::string path = Singleton<LumoStorage>::Instance().ConfigFileToRead();
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    out.problem = errno == ENOENT ? "no file" : "cannot open it: " + ErrnoText(errno);
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.problem = "cannot read it: " + ErrnoText(errno);
  } else if (!S_ISREG(st.st_mode)) {
    out.problem = "not a regular file";
  } else if (st.st_size > LumoConfig::kMaxFileBytes) {
    out.problem = "larger than " + std::to_string(LumoConfig::kMaxFileBytes) + " bytes";
    out.kept = true;
  } else {
    out.text.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < out.text.size()) {
      const ssize_t n = ::read(fd, &out.text[got], out.text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) out.problem = "cannot read it: " + ErrnoText(errno);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    out.text.resize(got);
    out.kept = got > 0;
  }
  ::close(fd);
  const size_t zero = out.text.find('\0');
  if (zero != std::string::npos) out.text.resize(zero);
  if (out.text.compare(0, 3, "\xEF\xBB\xBF") == 0) out.text.erase(0, 3);
  return out;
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

// The floats in the order the loader reads them, with their keys.
struct FloatMember {
  const char* key;
  float Values::*value;
};
constexpr FloatMember kFloatMembers[13] = {
    {"posX", &Values::posX},       {"posY", &Values::posY},       {"posZ", &Values::posZ},
    {"rotX", &Values::rotX},       {"rotY", &Values::rotY},       {"rotZ", &Values::rotZ},
    {"rotW", &Values::rotW},       {"offsetX", &Values::offsetX}, {"offsetY", &Values::offsetY},
    {"offsetZ", &Values::offsetZ}, {"fov", &Values::fov},         {"pitch", &Values::pitch},
    {"yaw", &Values::yaw}};

// The first float of `v` the loader would refuse, as "key value: reason";
// "" when it takes them all.
std::string FirstRefused(const Values& v) {
  for (const FloatMember& m : kFloatMembers) {
    const std::string why = LumoConfig::Refusal(m.key, v.*m.value);
    if (!why.empty()) return std::string(m.key) + " " + std::to_string(v.*m.value) + ": " + why;
  }
  return "";
}

// The record as the file's object: reals widened from float, two integers.
// A render size the loader would refuse (the record's 0 x 0 before the host
// set it up, say) is left out: the loader then keeps the size it has.
Json::Value ToJson(const Values& c) {
  Json::Value root(Json::objectValue);
  for (const FloatMember& m : kFloatMembers) root[m.key] = double(c.*m.value);
  if (LumoConfig::RenderSideRefusal(c.width).empty()) root["width"] = int(c.width);
  if (LumoConfig::RenderSideRefusal(c.height).empty()) root["height"] = int(c.height);
  return root;
}

bool WriteAll(int fd, const char* data, size_t left) {
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// A new file beside `path`, under a name of its own: "<path>.tmp-" and
// random letters, tried again under another name while one is taken, so
// that nothing planted in the folder (a folder, a link, a file) can stop a
// save or be written through. Returns the descriptor, or -1 with errno set.
int CreateTemporary(const std::string& path, std::string* temp) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  for (int attempt = 0; attempt < 64; ++attempt) {
    *temp = path + ".tmp-";
    for (int i = 0; i < 8; ++i) temp->push_back(kLetters[random() % (sizeof(kLetters) - 1)]);
    const int fd = ::open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Removes what killed saves left in the folder under the temporary names
// (files and links only: a folder planted there is not ours to clear).
void RemoveLeftovers(const std::string& folder, const std::string& path) {
  const std::string prefix = path.substr(folder.size() + 1) + ".tmp";
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) != 0) continue;
    ::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
}

// Replaces path with the bytes through a temporary file in the same folder:
// after a crash or power loss the path holds the old bytes or the new ones,
// never a torn or empty file. A file we may not write is left alone, as an
// open for writing would. "" when written, else why not.
std::string WriteFileAtomically(const std::string& folder, const std::string& path, const char* data, size_t size) {
  struct stat old {};
  const bool replacing = ::stat(path.c_str(), &old) == 0;
  if (replacing && ::access(path.c_str(), W_OK) != 0) return "cannot write " + path + ": " + ErrnoText(errno);

  std::string temp;
  const int fd = CreateTemporary(path, &temp);
  if (fd < 0) return "cannot create a temporary file in " + folder + ": " + ErrnoText(errno);
  if (replacing && S_ISREG(old.st_mode)) ::fchmod(fd, old.st_mode & 07777);
  std::string problem;
  if (!WriteAll(fd, data, size)) {
    problem = "cannot write " + temp + ": " + ErrnoText(errno);
  } else if (::fsync(fd) != 0) {
    problem = "cannot sync " + temp + ": " + ErrnoText(errno);
  }
  if (::close(fd) != 0 && problem.empty()) problem = "cannot write " + temp + ": " + ErrnoText(errno);
  if (problem.empty() && std::rename(temp.c_str(), path.c_str()) != 0) {
    problem = "cannot replace " + path + ": " + ErrnoText(errno);
  }
  if (!problem.empty()) {
    ::unlink(temp.c_str());
    return problem;
  }
  // The rename itself reaches the disk with the folder.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return "";
}

// The whole file at `path` (any size), for keeping it aside. False with
// errno set when it cannot be read; an absent file reads as none.
bool ReadWholeFile(const std::string& path, std::string* out, bool* exists) {
  out->clear();
  *exists = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (ok && S_ISREG(st.st_mode)) {
    *exists = true;
    char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      out->append(buffer, static_cast<size_t>(n));
    }
  }
  const int error = errno;
  ::close(fd);
  errno = error;
  return ok;
}

// What a save writes, and where: taken on the caller, written on the saver.
struct SaveRequest {
  Values values;
  std::string deviceFolder;  // for the log
  std::string folder;
  std::string path;
  uint64_t refusedLoad;  // the load whose file must be kept aside first; 0: none
};

// The refused load whose file the saves have kept aside. Only the saver's
// writes use it, and they run one at a time (ConfigSaver's write lock).
uint64_t keptAsideFor = 0;

// Before the first save replaces a file that loaded only in part (or not at
// all), its bytes go to "<path>.bad", replacing an older one there. ""
// when kept (or when nothing is left to keep), else why not.
std::string KeepRefusedFileAside(const SaveRequest& request) {
  if (request.refusedLoad == 0 || request.refusedLoad == keptAsideFor) return "";
  std::string bytes;
  bool exists = false;
  if (!ReadWholeFile(request.path, &bytes, &exists)) {
    return "cannot read " + request.path + " to keep it aside: " + ErrnoText(errno);
  }
  if (exists) {
    const std::string bad = request.path + ".bad";
    const std::string problem = WriteFileAtomically(request.folder, bad, bytes.data(), bytes.size());
    if (!problem.empty()) return "cannot keep the file that did not load aside (" + problem + ")";
    LOGI("LumoConfig kept the file that did not load as %s/%s.bad", request.deviceFolder.c_str(),
         LumoStorage::kConfigFileName);
  }
  keptAsideFor = request.refusedLoad;
  return "";
}

// Runs on the saver's thread. The Save line shows the text it wrote (or
// tried to write); the Error line, with the reason, follows it when the
// file was not replaced.
void WriteSave(const SaveRequest& request) {
  try {
    const Json::Value root = ToJson(request.values);
    if (::mkdir(request.folder.c_str(), 0777) == 0) LOGI("LumoConfig Create Folder %s", request.deviceFolder.c_str());
    Json::FastWriter writer;
    const std::string text = writer.write(root);
    // What the loader would refuse is not written: the last good file stays.
    const std::string refused = FirstRefused(request.values);
    std::string problem;
    if (!refused.empty()) {
      problem = "not saved, the loader would refuse " + refused;
    } else {
      problem = KeepRefusedFileAside(request);
      if (problem.empty()) problem = WriteFileAtomically(request.folder, request.path, text.data(), text.size());
      if (problem.empty()) RemoveLeftovers(request.folder, request.path);
    }
    LOGI("LumoConfig Save %s", text.c_str());
    if (!problem.empty()) LOGE("LumoConfig Save Error! %s", problem.c_str());
  } catch (const std::exception& e) {
    LOGE("LumoConfig Save Error! %s", e.what());
  }
}

// A float member, narrowed as IEEE rounding does (asFloat is undefined
// beyond the float range); "" when the loader takes it, else why not.
std::string LoadFloat(const Json::Value& root, const char* key, float* out) {
  const Json::Value& member = root[key];
  if (!member.isNull() && !member.isNumeric() && !member.isBool()) return "not a number";
  const float value = NarrowToFloat(member.asDouble());
  std::string why = LumoConfig::Refusal(key, value);
  if (!why.empty()) return std::to_string(member.asDouble()) + ": " + why;
  *out = value;
  return "";
}

// A render size member, when there is one; "" when the loader takes it.
std::string LoadRenderSide(const Json::Value& root, const char* key, RelaxedAtomic<int32_t>* out) {
  if (!root.isMember(key)) return "";
  const Json::Value& member = root[key];
  if (!member.isNull() && !member.isNumeric() && !member.isBool()) return "not a number";
  if (!member.isConvertibleTo(Json::intValue)) return std::to_string(member.asDouble()) + ": beyond 32 bits";
  const int value = member.asInt();
  std::string why = LumoConfig::RenderSideRefusal(value);
  if (!why.empty()) return std::to_string(value) + ": " + why;
  *out = value;
  return "";
}

}  // namespace

std::string LumoConfig::Refusal(const char* key, float value) {
  if (!std::isfinite(value)) return "not a finite float";
  auto startsWith = [key](const char* prefix) { return std::strncmp(key, prefix, std::strlen(prefix)) == 0; };
  if ((startsWith("pos") || startsWith("offset")) && std::fabs(value) > kMaxDistance) {
    return "beyond +-" + std::to_string(int(kMaxDistance));
  }
  if (startsWith("rot") && std::fabs(value) > kMaxQuaternionComponent) {
    return "a quaternion component beyond +-" + std::to_string(int(kMaxQuaternionComponent));
  }
  if (std::strcmp(key, "fov") == 0 && !(value >= 0 && value < kMaxFov)) return "a field of view outside [0, 180)";
  return "";
}

std::string LumoConfig::RenderSideRefusal(int64_t side) {
  if (side < 1 || side > kMaxRenderSide) return "a render size outside 1 to " + std::to_string(kMaxRenderSide);
  return "";
}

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
  ConfigText file;
  std::string problem;
  try {
    file = ReadConfigText();
    problem = file.problem;
    Json::Reader reader;
    if (problem.empty() && !reader.parse(file.text, root, true)) {
      std::string message = reader.getFormattedErrorMessages();
      message = message.substr(0, message.find('\n', message.find('\n') + 1));
      std::replace(message.begin(), message.end(), '\n', ' ');
      problem = file.text.find_first_not_of(" \t\r\n") == std::string::npos ? "empty" : "not JSON: " + message;
    }
  } catch (const std::exception&) {
    // The reader throws instead of failing on text nested past its limit.
    problem = "nested too deep";
  }
  if (problem.empty() && !root.isObject() && !root.isNull()) problem = "not a JSON object";
  if (!problem.empty()) {
    if (file.kept) refusedLoad_ = ++loads_;
    LOGE("LumoConfig Load Error! %s: %s", CONFIG_PATH, problem.c_str());
    return;
  }
  // Member by member: one the loader refuses keeps the record's value and
  // costs none of the others.
  std::string refused;
  auto note = [&refused](const char* key, const std::string& why) {
    if (why.empty()) return;
    refused += std::string(refused.empty() ? "" : "; ") + key + " " + why;
  };
  RelaxedAtomic<float>* const fields[13] = {&posX,    &posY,    &posZ,    &rotX, &rotY,  &rotZ, &rotW,
                                            &offsetX, &offsetY, &offsetZ, &fov,  &pitch, &yaw};
  for (int i = 0; i < 13; ++i) {
    const char* key = kFloatMembers[i].key;
    float value = 0;
    std::string why;
    try {
      why = LoadFloat(root, key, &value);
    } catch (const std::exception&) {
      why = "not a number";
    }
    note(key, why);
    if (why.empty()) *fields[i] = value;
  }
  for (const auto& [key, field] :
       {std::pair<const char*, RelaxedAtomic<int32_t>*>{"width", &width}, {"height", &height}}) {
    try {
      note(key, LoadRenderSide(root, key, field));
    } catch (const std::exception&) {
      note(key, "not a number");
    }
  }
  if (!refused.empty()) {
    refusedLoad_ = ++loads_;
    LOGE("LumoConfig Load Error! %s: %s", CONFIG_PATH, refused.c_str());
    return;
  }
  refusedLoad_ = 0;
  LOGI("LumoConfig Load Ok! %f %f %f , %f %f %f %f , %f %f %f , %f %f %f , %d %d", double(posX), double(posY),
       double(posZ), double(rotX), double(rotY), double(rotZ), double(rotW), double(offsetX), double(offsetY),
       double(offsetZ), double(fov), double(pitch), double(yaw), int(width), int(height));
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
    SaveRequest request{Take(*this), storage.DeviceConfigFolder(), storage.ConfigFolder(), storage.ConfigFile(),
                        refusedLoad_.load()};
    Singleton<ConfigSaver>::Instance().Submit([request = std::move(request)] { WriteSave(request); });
  } catch (const std::exception&) {
    LOGE("LumoConfig Save Error!");
  }
}

void LumoConfig::WaitForSaves() { Singleton<ConfigSaver>::Instance().WaitForWrites(); }
