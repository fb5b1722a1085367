// The camera configuration file: its exact one-line bytes, what loads from
// which text (and what a bad text leaves in the record), the round trip,
// saves that replace the file whole or not at all, on the saver's thread and
// still at exit, which calls save, and a storage folder that someone else has
// tampered with.

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "HostDevice.h"
#include "LVRSim.h"
#include "LogCapture.h"
#include "LumoConfig.h"
#include "TempDir.h"

namespace fs = std::filesystem;

// Every file the library opens below `gWatched` is noted with whether it is
// close-on-exec: open and fopen are interposed here and forwarded to the
// next definition (the C library's, or a sanitizer's).
namespace {
std::atomic<const char*> gWatched{nullptr};
std::mutex gOpensMutex;
std::vector<std::pair<std::string, bool>> gOpens;  // guarded by gOpensMutex

void NoteOpen(const char* path, bool closeOnExec) {
  const char* watched = gWatched.load();
  if (watched == nullptr || path == nullptr || std::strncmp(path, watched, std::strlen(watched)) != 0) return;
  std::lock_guard<std::mutex> lock(gOpensMutex);
  gOpens.emplace_back(path, closeOnExec);
}

template <class Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

int OpenNoted(const char* name, const char* path, int flags, va_list args) {
  const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
  NoteOpen(path, (flags & O_CLOEXEC) != 0);
  return Next<int (*)(const char*, int, ...)>(name)(path, flags, mode);
}
}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = OpenNoted("open", path, flags, args);
  va_end(args);
  return fd;
}

extern "C" int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = OpenNoted("open64", path, flags, args);
  va_end(args);
  return fd;
}

extern "C" FILE* fopen(const char* path, const char* mode) {
  NoteOpen(path, mode != nullptr && std::strchr(mode, 'e') != nullptr);
  return Next<FILE* (*)(const char*, const char*)>("fopen")(path, mode);
}

extern "C" FILE* fopen64(const char* path, const char* mode) {
  NoteOpen(path, mode != nullptr && std::strchr(mode, 'e') != nullptr);
  return Next<FILE* (*)(const char*, const char*)>("fopen64")(path, mode);
}

namespace {

constexpr int kInfo = 4;
constexpr int kError = 6;

// Lines that start with `prefix` (the error lines go on with their reason).
int CountStarting(const std::string& prefix, int priority = -1) {
  int n = 0;
  for (const auto& line : logcapture::WithPrefix(prefix)) n += priority < 0 || line.priority == priority;
  return n;
}

// The example file: one line, then a line feed.
const std::string kExample =
    "{\"fov\":60.0,\"height\":1280,\"offsetX\":0.0,\"offsetY\":-0.25,\"offsetZ\":0.0,\"pitch\":0.0,\"posX\":0.5,"
    "\"posY\":1.5,\"posZ\":-2.0,\"rotW\":1.0,\"rotX\":0.0,\"rotY\":0.0,\"rotZ\":0.0,\"width\":720,\"yaw\":12.5}\n";

// The record's fields in declared order, posX to yaw, then the two integers.
RelaxedAtomic<float> LumoConfig::*const kFloats[13] = {
    &LumoConfig::posX, &LumoConfig::posY,  &LumoConfig::posZ,    &LumoConfig::rotX,    &LumoConfig::rotY,
    &LumoConfig::rotZ, &LumoConfig::rotW,  &LumoConfig::offsetX, &LumoConfig::offsetY, &LumoConfig::offsetZ,
    &LumoConfig::fov,  &LumoConfig::pitch, &LumoConfig::yaw};
enum Field { kPosX, kPosY, kPosZ, kRotX, kRotY, kRotZ, kRotW, kOffsetX, kOffsetY, kOffsetZ, kFov, kPitch, kYaw };

struct Record {
  float f[13] = {};
  int32_t width = 0;
  int32_t height = 0;
};

Record Take(const LumoConfig& c) {
  Record r;
  for (int i = 0; i < 13; ++i) r.f[i] = c.*kFloats[i];
  r.width = c.width;
  r.height = c.height;
  return r;
}

void Put(LumoConfig& c, const Record& r) {
  for (int i = 0; i < 13; ++i) c.*kFloats[i] = r.f[i];
  c.width = r.width;
  c.height = r.height;
}

uint32_t Bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof(b));
  return b;
}

bool SameBits(const Record& a, const Record& b) {
  for (int i = 0; i < 13; ++i) {
    if (Bits(a.f[i]) != Bits(b.f[i])) return false;
  }
  return a.width == b.width && a.height == b.height;
}

std::string Show(const Record& r) {
  std::ostringstream s;
  s.precision(9);
  for (float f : r.f) s << f << ' ';
  s << "| " << r.width << ' ' << r.height;
  return s.str();
}

// Whether the loader takes f for the field (LumoConfig's bounds).
bool WithinBounds(int field, float f) {
  if (!std::isfinite(f)) return false;
  if (field <= kPosZ || (field >= kOffsetX && field <= kOffsetZ)) return std::fabs(f) <= LumoConfig::kMaxDistance;
  if (field <= kRotW) return std::fabs(f) <= LumoConfig::kMaxQuaternionComponent;
  if (field == kFov) return f >= 0 && f < LumoConfig::kMaxFov;
  return true;
}

// What the record holds before each load case, and after Init when the file
// gives nothing: every float 0 but yaw, which Init leaves alone.
constexpr float kOldYaw = 7;
Record Before() {
  Record r;
  for (float& f : r.f) f = 7;
  r.width = 11;
  r.height = 13;
  return r;
}
Record InitValues() {
  Record r;
  r.f[kYaw] = kOldYaw;
  r.width = 720;
  r.height = 1280;
  return r;
}

// A file to load and what it should leave in the record.
enum Kind { kText, kNoFile, kFolder };
struct LoadCase {
  const char* name;
  Kind kind;
  std::string text;
  bool loads;                                            // the load line, or else "LumoConfig Load Error!"
  std::function<void(Record&)> expect = [](Record&) {};  // applied to InitValues()
  std::string line = "";                                 // the exact load line, when given
  std::string names = "";  // what the error line says after its start, in part, when given
};

class ConfigStore : public ::testing::Test {
 protected:
  void SetUp() override {
    logcapture::Install();
    HostDevice_SetStorageRoot(storage_.path().c_str());
    // No Java host to ask for a folder of the app's own: the shared folder is
    // writable, as before Android 11 or with all-files access.
    HostDevice_SetScopedStorage(nullptr);
  }

  std::string Folder() const { return storage_.File("LumoConfig"); }
  std::string Path() const { return Folder() + "/mrc_config.json"; }
  std::string TempPath() const { return Path() + ".tmp"; }
  void WriteConfig(const std::string& bytes) const {
    fs::create_directories(Folder());
    WriteFile(Path(), bytes);
  }
  std::vector<std::string> FolderEntries() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Folder(), ec)) names.push_back(e.path().filename());
    return names;
  }

  // Loads each case's file into a record that starts as Before().
  void ExpectLoads(const std::vector<LoadCase>& cases) {
    for (const LoadCase& c : cases) {
      SCOPED_TRACE(c.name);
      fs::remove_all(Folder());
      if (c.kind == kText) WriteConfig(c.text);
      if (c.kind == kFolder) fs::create_directories(Path() + "/inside");
      Put(config_, Before());
      logcapture::Clear();

      config_.Init();

      Record expected = InitValues();
      c.expect(expected);
      EXPECT_TRUE(SameBits(Take(config_), expected))
          << "got      " << Show(Take(config_)) << "\nexpected " << Show(expected);
      const auto loadLines = logcapture::WithPrefix("LumoConfig Load Ok!");
      if (c.loads) {
        ASSERT_EQ(loadLines.size(), 1u) << logcapture::Dump();
        EXPECT_EQ(loadLines[0].priority, kInfo);
        if (!c.line.empty()) {
          EXPECT_EQ(loadLines[0].text, c.line);
        }
        EXPECT_FALSE(CountStarting("LumoConfig Load Error!"));
      } else {
        EXPECT_TRUE(loadLines.empty()) << logcapture::Dump();
        const auto errors =
            logcapture::WithPrefix("LumoConfig Load Error! /storage/emulated/0/LumoConfig/mrc_config.json: ");
        ASSERT_EQ(errors.size(), 1u) << logcapture::Dump();
        EXPECT_EQ(errors[0].priority, kError);
        EXPECT_NE(errors[0].text.find(c.names), std::string::npos) << errors[0].text;
      }
      if (c.kind == kNoFile) {
        EXPECT_FALSE(FileExists(Folder())) << "Load created something";
      }
      EXPECT_EQ(logcapture::Lines().size(), 1u) << logcapture::Dump();
      // Whatever loaded, the pose stays a pose.
      for (const int32_t platform : {1, 0}) {
        float p[3], q[4];
        GetCameraPose(p, q, platform);
        for (const float v : {p[0], p[1], p[2], q[0], q[1], q[2], q[3]}) {
          EXPECT_TRUE(std::isfinite(v)) << "platform " << platform << ": " << Show(Take(config_));
        }
      }
      logcapture::Clear();  // GetCameraPose's lines
    }
  }

  LumoConfig& config_ = Singleton<LumoConfig>::Instance();
  TempDir storage_;
};

}  // namespace

TEST(ConfigPaths, AreTheDevicePaths) {
  EXPECT_STREQ(CONFIG_PATH, "/storage/emulated/0/LumoConfig/mrc_config.json");
  EXPECT_STREQ(CONFIG_FOLDER_PATH, "/storage/emulated/0/LumoConfig");
}

TEST_F(ConfigStore, SaveWritesOneSortedLineAndDropsUnknownKeys) {
  // Keys the record does not know, and the unsaved planeDistance, never reach the file.
  WriteConfig("{\"extra\":1,\"planeDistance\":9,\"fov\":3}");
  config_.Init();
  Record r;
  r.f[kFov] = 60;
  r.f[kOffsetY] = -0.25f;
  r.f[kPosX] = 0.5f;
  r.f[kPosY] = 1.5f;
  r.f[kPosZ] = -2;
  r.f[kRotW] = 1;
  r.f[kYaw] = 12.5f;
  r.width = 720;
  r.height = 1280;
  Put(config_, r);
  fs::remove_all(Folder());
  logcapture::Clear();

  config_.Save();
  config_.WaitForSaves();
  EXPECT_EQ(ReadFile(Path()), kExample);
  EXPECT_EQ(float(config_.planeDistance), 1.5f);
  EXPECT_EQ(logcapture::Count("LumoConfig Create Folder /storage/emulated/0/LumoConfig", kInfo), 1);
  EXPECT_EQ(logcapture::Count("LumoConfig Save " + kExample, kInfo), 1) << logcapture::Dump();
  EXPECT_FALSE(CountStarting("LumoConfig Save Error!"));

  // The folder exists now: no second folder line, same bytes, nothing else left.
  chmod(Path().c_str(), 0640);
  config_.Save();
  config_.WaitForSaves();
  EXPECT_EQ(ReadFile(Path()), kExample);
  EXPECT_EQ(logcapture::Count("LumoConfig Create Folder /storage/emulated/0/LumoConfig"), 1);
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{"mrc_config.json"});
  struct stat st {};
  ASSERT_EQ(stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "the replaced file's permissions are kept";
}

TEST_F(ConfigStore, RealsHaveSeventeenSignificantDigitsAndIntegralOnesEndInPointZero) {
  const struct {
    float value;
    const char* text;
  } reals[] = {
      {0.0f, "0.0"},
      {-0.0f, "-0.0"},
      {60.0f, "60.0"},
      {0.1f, "0.10000000149011612"},
      {-0.25f, "-0.25"},
      {1.0f / 3, "0.3333333432674408"},
      {16777217.0f, "16777216.0"},
      {1e20f, "1.0000000200408773e+20"},
      {FLT_MAX, "3.4028234663852886e+38"},
      {std::numeric_limits<float>::denorm_min(), "1.4012984643248171e-45"},
  };
  for (const auto& row : reals) {
    SCOPED_TRACE(row.text);
    Record r;
    r.f[kPitch] = row.value;  // any finite float is a pitch
    r.width = 1;
    r.height = LumoConfig::kMaxRenderSide;
    Put(config_, r);
    config_.Save();
    config_.WaitForSaves();
    const std::string file = ReadFile(Path());
    EXPECT_EQ(file, std::string("{\"fov\":0.0,\"height\":16384,\"offsetX\":0.0,\"offsetY\":0.0,\"offsetZ\":0.0,"
                                "\"pitch\":") +
                        row.text +
                        ","
                        "\"posX\":0.0,\"posY\":0.0,\"posZ\":0.0,\"rotW\":0.0,\"rotX\":0.0,\"rotY\":0.0,\"rotZ\":0.0,"
                        "\"width\":1,\"yaw\":0.0}\n");
  }
}

// Every float that a field may hold: each special value in every field that
// takes it, then random ones.
TEST_F(ConfigStore, SaveThenInitGivesBackEveryFloatItLoadsBitForBit) {
  std::vector<float> special = {0.0f,        -0.0f,    0.1f,     -0.1f,    1.0f / 3,
                                FLT_MAX,     -FLT_MAX, FLT_MIN,  -FLT_MIN, std::numeric_limits<float>::denorm_min(),
                                16777217.0f, 1e-38f,   123.456f, 1e30f,    -7.5e-12f,
                                10000,       -10000,   2,        -2,       179.99998f};
  std::mt19937 random(20240229);
  auto anyWithin = [&random](int field) {
    for (;;) {
      const uint32_t bits = random();
      float f;
      std::memcpy(&f, &bits, sizeof(f));
      if (WithinBounds(field, f)) return f;
    }
  };
  const int32_t ints[] = {1, 16384, 2, 1081, 720, 1280};  // render sizes: 1 to 16384 pixels
  const int rounds = int(special.size()) + 40;
  for (int round = 0; round < rounds; ++round) {
    Record r;
    for (int i = 0; i < 13; ++i) {
      const bool useSpecial = round < int(special.size()) && WithinBounds(i, special[round]);
      r.f[i] = useSpecial ? special[round] : anyWithin(i);
    }
    r.width = ints[round % 6];
    r.height = ints[(round + 1) % 6];
    Put(config_, r);
    config_.Save();
    Put(config_, Before());
    config_.Init();
    ASSERT_TRUE(SameBits(Take(config_), r)) << "wrote " << Show(r) << "\nread  " << Show(Take(config_)) << "\n"
                                            << ReadFile(Path());
  }
}

TEST_F(ConfigStore, LoadTakesWhatParsesAndKeepsTheRestAsTheRecordWas) {
  auto fromFile = [](Record& r) {
    for (int i = 0; i <= kFov; ++i) r.f[i] = i >= kRotX && i <= kRotW ? float(i + 1) / 10 : float(i + 1);
  };
  std::string deepMember = "{\"fov\":" + std::string(20000, '[') + std::string(20000, ']') + "}";
  std::string garbage;
  std::minstd_rand bytes(7);
  for (int i = 0; i < 4096; ++i) garbage.push_back(char(bytes() % 255 + 1));
  const std::string all =
      "\"posX\":1,\"posY\":2,\"posZ\":3,\"rotX\":0.4,\"rotY\":0.5,\"rotZ\":0.6,\"rotW\":0.7,\"offsetX\":8,\"offsetY\":"
      "9,"
      "\"offsetZ\":10,\"fov\":11";

  ExpectLoads({
      {"no file", kNoFile, "", false, [](Record&) {}, "", "no file"},
      {"folder in the file's place", kFolder, "", false, [](Record&) {}, "", "not a regular file"},
      {"empty file", kText, "", false, [](Record&) {}, "", "empty"},
      {"white space only", kText, " \n\t", false, [](Record&) {}, "", "empty"},
      {"empty object", kText, "{}", true, [](Record& r) { r.f[kYaw] = 0; },
       "LumoConfig Load Ok! 0.000000 0.000000 0.000000 , 0.000000 0.000000 0.000000 0.000000 , 0.000000 0.000000 "
       "0.000000 , 0.000000 0.000000 0.000000 , 720 1280"},
      {"example file", kText, kExample, true,
       [](Record& r) {
         r.f[kFov] = 60;
         r.f[kOffsetY] = -0.25f;
         r.f[kPosX] = 0.5f;
         r.f[kPosY] = 1.5f;
         r.f[kPosZ] = -2;
         r.f[kRotW] = 1;
         r.f[kYaw] = 12.5f;
       },
       "LumoConfig Load Ok! 0.500000 1.500000 -2.000000 , 0.000000 0.000000 0.000000 1.000000 , 0.000000 -0.250000 "
       "0.000000 , 60.000000 0.000000 12.500000 , 720 1280"},
      {"null root", kText, "null", true, [](Record& r) { r.f[kYaw] = 0; }},
      {"pitch is a string: the others load", kText,
       "{" + all + ",\"pitch\":\"12\",\"yaw\":13,\"width\":14,\"height\":15}", false,
       [fromFile](Record& r) {
         fromFile(r);
         r.f[kYaw] = 13;
         r.width = 14;
         r.height = 15;
       },
       "", "pitch not a number"},
      {"posX is a string", kText, "{\"posX\":\"1\",\"fov\":5,\"width\":3}", false,
       [](Record& r) {
         r.f[kFov] = 5;
         r.f[kYaw] = 0;
         r.width = 3;
       },
       "", "posX not a number"},
      {"root is an array", kText, "[1,2,3]", false, [](Record&) {}, "", "not a JSON object"},
      {"root is a number", kText, "5", false},
      {"root is a string", kText, "\"{}\"", false},
      {"root is a boolean", kText, "true", false},
      {"width without height", kText, "{\"width\":1000}", true,
       [](Record& r) {
         r.f[kYaw] = 0;
         r.width = 1000;
       }},
      {"reals as integers go toward zero", kText, "{\"width\":800.9,\"height\":600.9}", true,
       [](Record& r) {
         r.f[kYaw] = 0;
         r.width = 800;
         r.height = 600;
       }},
      {"integers and booleans as floats", kText, "{\"posX\":2,\"fov\":true,\"pitch\":false,\"yaw\":-3}", true,
       [](Record& r) {
         r.f[kPosX] = 2;
         r.f[kFov] = 1;
         r.f[kYaw] = -3;
       }},
      {"width beyond 32 bits", kText, "{\"fov\":2,\"width\":3000000000,\"height\":5}", false,
       [](Record& r) {
         r.f[kFov] = 2;
         r.f[kYaw] = 0;
         r.height = 5;
       },
       "", "width 3000000000"},
      {"height beyond 32 bits", kText, "{\"width\":5,\"height\":-2147483649}", false,
       [](Record& r) {
         r.f[kYaw] = 0;
         r.width = 5;
       }},
      {"text ends at a zero byte", kText, std::string("{\"fov\":5}\0{not json", 19), true,
       [](Record& r) {
         r.f[kFov] = 5;
         r.f[kYaw] = 0;
       }},
      {"zero byte inside the object", kText, std::string("{\"fov\":5\0}", 10), false},
      {"comments, white space, any order", kText,
       "// camera\n{ \"yaw\" : 3 , /* degrees */ \"fov\":2,\n \"unknown\" : [1, {\"a\":null}] }\n", true,
       [](Record& r) {
         r.f[kYaw] = 3;
         r.f[kFov] = 2;
       }},
      {"nested past the reader's limit", kText, std::string(100000, '['), false},
      {"member nested past the reader's limit", kText, deepMember, false},
      {"member of the wrong shape", kText, "{\"posX\":1,\"fov\":[[1]]}", false,
       [](Record& r) {
         r.f[kPosX] = 1;
         r.f[kYaw] = 0;
       },
       "", "fov not a number"},
      {"bytes that are not UTF-8", kText, "{\"fov\":5,\"\xff\xfe\":\"\xc3\x28\",\"k\":\"\x80\"}", true,
       [](Record& r) {
         r.f[kFov] = 5;
         r.f[kYaw] = 0;
       }},
      {"binary", kText, garbage, false},
      {"UTF-8 byte-order mark first", kText, "\xEF\xBB\xBF{\"fov\":5}", true,
       [](Record& r) {
         r.f[kFov] = 5;
         r.f[kYaw] = 0;
       }},
      {"byte-order mark only", kText, "\xEF\xBB\xBF", false},
      {"infinity as written by the writer", kText, "{\"fov\":1e+9999}", false},
      {"large but plausible", kText, "{\"fov\":5}" + std::string(600 * 1024, ' '), true,
       [](Record& r) {
         r.f[kFov] = 5;
         r.f[kYaw] = 0;
       }},
      {"too large to be a configuration", kText, "{\"fov\":5}" + std::string(2 * 1024 * 1024, ' '), false},
  });
}

// Mended: "posX":1e300 loaded as infinity (GetCameraPose then gave NaN and
// every later save was refused), and a render size of 0 or below loaded too.
// Such a member is refused like one of the wrong type.
TEST_F(ConfigStore, NumbersNoFloatHoldsAndRenderSizesBelowOnePixelAreRefused) {
  auto upToFov = [](Record& r) {
    for (int i = 0; i < kFov; ++i) r.f[i] = i >= kRotX && i <= kRotW ? float(i + 1) / 10 : float(i + 1);
  };
  const std::string upToOffsetZ =
      "\"posX\":1,\"posY\":2,\"posZ\":3,\"rotX\":0.4,\"rotY\":0.5,\"rotZ\":0.6,\"rotW\":0.7,\"offsetX\":8,\"offsetY\":"
      "9,"
      "\"offsetZ\":10";
  ExpectLoads({
      {"first member beyond the floats", kText, "{\"posX\":1e300,\"fov\":5,\"width\":3}", false,
       [](Record& r) {
         r.f[kFov] = 5;
         r.f[kYaw] = 0;
         r.width = 3;
       },
       "", "posX 1000000"},
      {"negative, beyond the floats", kText, "{" + upToOffsetZ + ",\"fov\":-1e39,\"yaw\":3,\"width\":3}", false,
       [upToFov](Record& r) {
         upToFov(r);
         r.f[kYaw] = 3;
         r.width = 3;
       },
       "", "fov "},
      {"yaw rounds up to infinity", kText, "{\"yaw\":3.4028235677973366e38}", false},
      {"integer beyond the floats", kText, "{\"pitch\":1" + std::string(40, '0') + ",\"yaw\":1}", false,
       [](Record& r) { r.f[kYaw] = 1; }, "", "pitch "},
      {"the largest floats load where no bound is", kText, "{\"pitch\":3.4028235e38,\"yaw\":-3.4028234663852886e38}",
       true,
       [](Record& r) {
         r.f[kPitch] = FLT_MAX;
         r.f[kYaw] = -FLT_MAX;
       }},
      {"below the smallest float is zero, not refused", kText, "{\"posY\":1e-300,\"posZ\":-1e-60}", true,
       [](Record& r) {
         r.f[kPosZ] = -0.0f;
         r.f[kYaw] = 0;
       }},
      {"width 0", kText, "{\"fov\":2,\"width\":0,\"height\":5}", false,
       [](Record& r) {
         r.f[kFov] = 2;
         r.f[kYaw] = 0;
         r.height = 5;
       },
       "", "width 0: a render size outside 1 to 16384"},
      {"width below one pixel toward zero", kText, "{\"width\":0.9}", false, [](Record& r) { r.f[kYaw] = 0; }},
      {"height negative", kText, "{\"width\":5,\"height\":-1}", false,
       [](Record& r) {
         r.f[kYaw] = 0;
         r.width = 5;
       }},
      {"negative real toward zero", kText, "{\"height\":-800.9}", false, [](Record& r) { r.f[kYaw] = 0; }},
      {"one pixel loads", kText, "{\"width\":1,\"height\":1.5}", true,
       [](Record& r) {
         r.f[kYaw] = 0;
         r.width = 1;
         r.height = 1;
       }},
  });
}

// Mended: finite members whose pose arithmetic overflows loaded: rotY = rotW =
// 3e38 or posX = posZ = 3e38 gave a NaN or infinite pose on every frame, and
// a field of view of -50 or 1e30 or a render size of 16385 loaded as well.
// Each field is bounded to what a camera can be; beyond it the member is
// refused like one of the wrong type (the members before it load).
TEST_F(ConfigStore, MembersBeyondWhatACameraCanBeAreRefused) {
  static const char* const keys[15] = {"posX",    "posY",    "posZ", "rotX",  "rotY", "rotZ",  "rotW",  "offsetX",
                                       "offsetY", "offsetZ", "fov",  "pitch", "yaw",  "width", "height"};
  static const char* const base[15] = {"1",    "2",    "3",  "0", "0",  "0",   "1",   "0.5",
                                       "-0.5", "0.25", "60", "8", "12", "800", "1000"};
  // The base record as a file, with some members' values replaced.
  auto text = [](const std::vector<std::pair<int, std::string>>& changed) {
    std::string t = "{";
    for (int i = 0; i < 15; ++i) {
      std::string value = base[i];
      for (const auto& [field, v] : changed) value = field == i ? v : value;
      t += std::string(i == 0 ? "" : ",") + "\"" + keys[i] + "\":" + value;
    }
    return t + "}";
  };
  // The base record loaded but for the refused members, which keep what
  // Init left: each member is taken on its own.
  auto allBut = [](std::vector<int> refused) {
    return [refused](Record& r) {
      auto taken = [&refused](int i) { return std::find(refused.begin(), refused.end(), i) == refused.end(); };
      for (int i = 0; i < 13; ++i) {
        if (taken(i)) r.f[i] = std::strtof(base[i], nullptr);
      }
      if (taken(13)) r.width = 800;
      if (taken(14)) r.height = 1000;
    };
  };
  auto all = [allBut](std::function<void(Record&)> then) {
    return [allBut, then](Record& r) {
      allBut({})(r);
      then(r);
    };
  };
  const int kWidth = 13, kHeight = 14;
  ExpectLoads({
      {"rotY = rotW = 3e38", kText, text({{kRotY, "3e38"}, {kRotW, "3e38"}}), false, allBut({kRotY, kRotW}), "",
       "rotY "},
      {"posX = posZ = 3e38", kText, text({{kPosX, "3e38"}, {kPosZ, "3e38"}}), false, allBut({kPosX, kPosZ}), "",
       "posX "},
      {"posX 1e300", kText, text({{kPosX, "1e300"}}), false, allBut({kPosX}), "", "posX "},
      {"position beyond 10 km", kText, text({{kPosY, "-10000.01"}}), false, allBut({kPosY}), "", "posY "},
      {"offset beyond 10 km", kText, text({{kOffsetZ, "10001"}}), false, allBut({kOffsetZ}), "", "offsetZ "},
      {"quaternion component beyond 2", kText, text({{kRotX, "2.001"}}), false, allBut({kRotX}), "", "rotX "},
      {"quaternion component below -2", kText, text({{kRotW, "-2.5"}}), false, allBut({kRotW}), "", "rotW "},
      {"fov -50", kText, text({{kFov, "-50"}}), false, allBut({kFov}), "", "fov "},
      {"fov 180", kText, text({{kFov, "180"}}), false, allBut({kFov}), "", "fov "},
      {"fov that rounds to 180", kText, text({{kFov, "179.999999999"}}), false, allBut({kFov}), "", "fov "},
      {"fov 1e30", kText, text({{kFov, "1e30"}}), false, allBut({kFov}), "", "fov "},
      {"fov 1e300", kText, text({{kFov, "1e300"}}), false, allBut({kFov}), "", "fov "},
      {"width 16385", kText, text({{kWidth, "16385"}}), false, allBut({kWidth}), "", "width "},
      {"height 16385", kText, text({{kHeight, "16385"}}), false, allBut({kHeight}), "", "height "},
      {"height 0", kText, text({{kHeight, "0"}}), false, allBut({kHeight}), "", "height "},
      {"every bound itself", kText,
       text({{kPosX, "-10000"},
             {kOffsetY, "10000"},
             {kRotZ, "-2"},
             {kRotW, "2"},
             {kFov, "179.99998"},
             {kPitch, "-3e38"},
             {kWidth, "16384"},
             {kHeight, "16384"}}),
       true, all([](Record& r) {
         r.f[kPosX] = -10000;
         r.f[kOffsetY] = 10000;
         r.f[kRotZ] = -2;
         r.f[kRotW] = 2;
         r.f[kFov] = 179.99998f;
         r.f[kPitch] = -3e38f;
         r.width = 16384;
         r.height = 16384;
       })},
      // What Init leaves and Save writes before any lens is set.
      {"fov 0: none set yet", kText, text({{kFov, "0.0"}}), true, all([](Record& r) { r.f[kFov] = 0; })},
  });
}

// Mended: Load opened the path with fopen, which waits for a writer when a
// FIFO stands there: SetupMRCTool never returned. The Init runs in a child,
// so that a load that blocks fails the test instead of hanging it.
TEST_F(ConfigStore, FifoInTheFilesPlaceLoadsNothingAndDoesNotBlock) {
  fs::create_directories(Folder());
  ASSERT_EQ(mkfifo(Path().c_str(), 0644), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Put(config_, Before());
    logcapture::Clear();
    config_.Init();
    const bool ok = SameBits(Take(config_), InitValues()) && CountStarting("LumoConfig Load Error!", kError) == 1;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  pid_t ended = 0;
  for (int i = 0; i < 6000 && (ended = waitpid(child, &status, WNOHANG)) == 0; ++i) usleep(10000);
  if (ended == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "Init blocked on the FIFO";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// Mended: only UpdatePosOffset saved, so a lens or a recorded pose was lost
// when the application ended before the next shift. Both save now, through
// the same saver thread, whose newest record replaces one still waiting: a
// burst of lens commands is written far fewer times than it is called.
TEST_F(ConfigStore, LensAndRecordedPoseAreSavedByThemselves) {
  WriteConfig(kExample);
  config_.Init();
  UpdateScreenSize(1080, 1920);  // memory only: reaches the file with the next save
  config_.WaitForSaves();
  EXPECT_EQ(ReadFile(Path()), kExample);

  logcapture::Clear();
  UpdateCameraInfo(50, 3);
  config_.WaitForSaves();
  const std::string lens =
      "{\"fov\":50.0,\"height\":1920,\"offsetX\":0.0,\"offsetY\":-0.25,\"offsetZ\":0.0,\"pitch\":3.0,\"posX\":0.5,"
      "\"posY\":1.5,\"posZ\":-2.0,\"rotW\":1.0,\"rotX\":0.0,\"rotY\":0.0,\"rotZ\":0.0,\"width\":1080,\"yaw\":12.5}\n";
  EXPECT_EQ(ReadFile(Path()), lens);
  EXPECT_EQ(logcapture::Count("LumoConfig Save " + lens, kInfo), 1) << logcapture::Dump();

  const float position[3] = {0.25f, 1.75f, 3};
  const float rotation[4] = {0, 0.5f, 0, 0.75f};
  LVRSim_SetGlobalPoint(position, rotation);
  SetCameraPose();
  config_.WaitForSaves();
  EXPECT_EQ(ReadFile(Path()),
            "{\"fov\":50.0,\"height\":1920,\"offsetX\":0.0,\"offsetY\":0.0,\"offsetZ\":0.0,\"pitch\":0.0,"
            "\"posX\":0.25,\"posY\":1.75,\"posZ\":3.0,\"rotW\":0.75,\"rotX\":0.0,\"rotY\":0.5,\"rotZ\":0.0,"
            "\"width\":1080,\"yaw\":0.0}\n");

  // Each write waits for the disk (fsync): a burst called back to back
  // coalesces.
  constexpr int kBurst = 200;
  logcapture::Clear();
  for (int i = 1; i <= kBurst; ++i) UpdateCameraInfo(float(i % 170 + 1), float(i));
  config_.WaitForSaves();
  const size_t writes = logcapture::WithPrefix("LumoConfig Save {").size();
  EXPECT_GE(writes, 1u);
  EXPECT_LT(writes, size_t(kBurst)) << "one write per call";
  EXPECT_EQ(ReadFile(Path()), config_.Serialize());
  EXPECT_EQ(float(config_.fov), float(kBurst % 170 + 1));
  EXPECT_FALSE(CountStarting("LumoConfig Save Error!"));
}

// Mended: Load read the file through fopen(path, "r"), a descriptor that a
// process the application started at that moment would keep.
TEST_F(ConfigStore, EveryFileItOpensIsCloseOnExec) {
  WriteConfig(kExample);
  {
    std::lock_guard<std::mutex> lock(gOpensMutex);
    gOpens.clear();
  }
  const std::string root = storage_.path();
  gWatched = root.c_str();
  config_.Init();
  config_.fov = 61;
  config_.Save();
  config_.WaitForSaves();
  gWatched = nullptr;
  std::lock_guard<std::mutex> lock(gOpensMutex);
  std::vector<std::string> opened, inherited;
  for (const auto& [path, closeOnExec] : gOpens) {
    opened.push_back(path.substr(root.size()));
    if (!closeOnExec) inherited.push_back(path.substr(root.size()));
  }
  EXPECT_EQ(inherited, std::vector<std::string>{});
  // The configuration read, the temporary file written, its folder synced.
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_EQ(opened[0], "/LumoConfig/mrc_config.json");
  EXPECT_EQ(opened[1].rfind("/LumoConfig/mrc_config.json.tmp-", 0), 0u) << opened[1];
  EXPECT_EQ(opened[2], "/LumoConfig");
}

TEST_F(ConfigStore, YawOfAnEarlierLoadSurvivesAnInitThatCannotRead) {
  WriteConfig(kExample);
  config_.Init();
  ASSERT_EQ(float(config_.yaw), 12.5f);
  fs::remove(Path());
  config_.Init();
  EXPECT_EQ(float(config_.yaw), 12.5f);
  EXPECT_EQ(float(config_.fov), 0.0f);
  EXPECT_EQ(float(config_.posY), 0.0f);
  EXPECT_EQ(int(config_.width), 720);
}

TEST_F(ConfigStore, SaveThatCannotWriteSaysSoAndKeepsTheOldFile) {
  const std::string old = "{\"fov\":1.0}\n";
  struct Case {
    const char* name;
    std::function<void()> obstruct;
    std::string why;  // in the error line, after its start
    std::function<void()> clear = [] {};
    bool oldFileStays = true;
  };
  const rlim_t noLimit = RLIM_INFINITY;
  const std::vector<Case> cases = {
      {"file system full after a few bytes",
       [&] {
         signal(SIGXFSZ, SIG_IGN);
         rlimit small{40, noLimit};
         setrlimit(RLIMIT_FSIZE, &small);
       },
       "cannot write ",
       [&] {
         rlimit none{noLimit, noLimit};
         setrlimit(RLIMIT_FSIZE, &none);
       }},
      {"a folder holds the file's name",
       [&] {
         fs::remove(Path());
         fs::create_directories(Path() + "/x");
       },
       "cannot replace ", [] {}, false},
      {"shared storage missing", [&] { HostDevice_SetStorageRoot(storage_.File("missing").c_str()); },
       "cannot create a temporary file in ", [&] { HostDevice_SetStorageRoot(storage_.path().c_str()); }},
      {"infinite field", [&] { config_.fov = INFINITY; }, "the loader would refuse fov inf: not a finite float"},
      {"negative infinite field", [&] { config_.posZ = -INFINITY; }, "the loader would refuse posZ -inf"},
      {"field that is not a number", [&] { config_.yaw = NAN; }, "the loader would refuse yaw nan"},
      {"offset beyond what the loader takes", [&] { config_.offsetY = 1e5f; },
       "the loader would refuse offsetY 100000.000000: beyond +-10000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Folder());
    WriteConfig(old);
    Put(config_, InitValues());
    c.obstruct();
    const std::string text = config_.Serialize();
    logcapture::Clear();

    config_.Save();
    config_.WaitForSaves();
    c.clear();

    EXPECT_EQ(logcapture::Count("LumoConfig Save " + text, kInfo), 1) << logcapture::Dump();
    const auto errors = logcapture::WithPrefix("LumoConfig Save Error! ");
    ASSERT_EQ(errors.size(), 1u) << logcapture::Dump();
    EXPECT_EQ(errors[0].priority, kError);
    EXPECT_NE(errors[0].text.find(c.why), std::string::npos) << errors[0].text;
    if (c.oldFileStays) {
      EXPECT_EQ(ReadFile(Path()), old);
    }
    for (const std::string& name : FolderEntries()) {
      EXPECT_EQ(name.find(".tmp"), std::string::npos) << "temporary file left behind: " << name;
    }
    EXPECT_FALSE(FileExists(storage_.File("missing")));
  }
}

// Mended: a render size of no picture (the 0 x 0 of a record used before
// setup) was saved, and the loader refused it and every member after it.
TEST_F(ConfigStore, RenderSizeTheLoaderRefusesIsLeftOutOfTheFile) {
  Record r = InitValues();
  r.f[kFov] = 50;
  r.width = 0;
  r.height = 16385;
  Put(config_, r);
  config_.Save();
  config_.WaitForSaves();
  EXPECT_EQ(ReadFile(Path()),
            "{\"fov\":50.0,\"offsetX\":0.0,\"offsetY\":0.0,\"offsetZ\":0.0,\"pitch\":0.0,\"posX\":0.0,\"posY\":0.0,"
            "\"posZ\":0.0,\"rotW\":0.0,\"rotX\":0.0,\"rotY\":0.0,\"rotZ\":0.0,\"yaw\":7.0}\n");
  logcapture::Clear();
  config_.Init();
  EXPECT_EQ(CountStarting("LumoConfig Load Ok!"), 1) << logcapture::Dump();
  EXPECT_EQ(int(config_.width), 720);
  EXPECT_EQ(int(config_.height), 1280);
}

// Mended: the temporary file had one fixed name, so a folder there made
// every later save fail, and no line said why.
TEST_F(ConfigStore, NothingAtATemporaryNameStopsASave) {
  WriteConfig("{\"fov\":1.0}\n");
  fs::create_directories(TempPath() + "/x");
  fs::create_directories(TempPath() + "-x/y");
  Record r = InitValues();
  r.f[kFov] = 2;
  Put(config_, r);
  logcapture::Clear();

  config_.Save();
  config_.WaitForSaves();

  EXPECT_EQ(CountStarting("LumoConfig Save Error!"), 0) << logcapture::Dump();
  EXPECT_EQ(ReadFile(Path()), config_.Serialize());
  EXPECT_TRUE(fs::is_directory(TempPath() + "/x")) << "a folder that is not the library's was removed";
}

// Mended: a file that loaded in part was overwritten by the next save with
// the half-loaded record, so what the refused member and the ones after it
// held was gone. Now every member the loader takes loads, and the file's
// bytes are kept aside before the first save replaces it.
TEST_F(ConfigStore, AFileThatDidNotLoadWholeIsKeptAsideBeforeTheFirstSave) {
  const std::string bad = Path() + ".bad";
  const std::string outOfRange =
      "{\"fov\":500.0,\"height\":1280,\"offsetX\":0.0,\"offsetY\":-0.25,\"offsetZ\":0.0,\"pitch\":3.0,"
      "\"posX\":0.5,\"posY\":1.5,\"posZ\":-2.0,\"rotW\":1.0,\"rotX\":0.0,\"rotY\":0.0,\"rotZ\":0.0,"
      "\"width\":720,\"yaw\":12.5}\n";
  struct Case {
    const char* name;
    std::string text;
    bool membersLoad;
  };
  const Case cases[] = {
      {"one member out of range", outOfRange, true},
      {"not JSON", "{\"fov\":60.0,\"yaw\":12.5", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Folder());
    WriteConfig(c.text);
    config_.yaw = 0;
    logcapture::Clear();
    config_.Init();
    if (c.membersLoad) {
      EXPECT_EQ(float(config_.yaw), 12.5f);
      EXPECT_EQ(float(config_.pitch), 3.0f);
      EXPECT_EQ(float(config_.fov), 0.0f);
      EXPECT_EQ(CountStarting("LumoConfig Load Error! /storage/emulated/0/LumoConfig/mrc_config.json: fov 500"), 1)
          << logcapture::Dump();
    }
    EXPECT_FALSE(FileExists(bad)) << "loading wrote something";

    config_.fov = 60;
    config_.Save();
    config_.Save();
    config_.WaitForSaves();
    EXPECT_EQ(ReadFile(bad), c.text);
    EXPECT_EQ(ReadFile(Path()), config_.Serialize());
    EXPECT_EQ(CountStarting("LumoConfig Save Error!"), 0) << logcapture::Dump();

    // Once aside, later saves leave it, and the new file loads whole.
    config_.fov = 61;
    config_.Save();
    config_.WaitForSaves();
    EXPECT_EQ(ReadFile(bad), c.text);
    logcapture::Clear();
    config_.Init();
    EXPECT_EQ(CountStarting("LumoConfig Load Ok!"), 1) << logcapture::Dump();
    EXPECT_EQ(float(config_.fov), 61.0f);
  }

  // Where it cannot be kept, the file is not replaced either.
  fs::remove_all(Folder());
  WriteConfig(outOfRange);
  fs::create_directories(bad + "/x");
  config_.Init();
  config_.Save();
  config_.WaitForSaves();
  EXPECT_EQ(ReadFile(Path()), outOfRange);
  EXPECT_EQ(CountStarting("LumoConfig Save Error! cannot keep the file that did not load aside", kError), 1)
      << logcapture::Dump();
}

TEST_F(ConfigStore, SavesFromTwoThreadsBothSucceed) {
  Put(config_, InitValues());
  const std::string text = config_.Serialize();
  auto saves = [this] {
    for (int i = 0; i < 50; ++i) config_.Save();
  };
  std::thread a(saves), b(saves);
  a.join();
  b.join();
  config_.WaitForSaves();
  EXPECT_EQ(CountStarting("LumoConfig Save Error!"), 0) << logcapture::Dump();
  EXPECT_EQ(ReadFile(Path()), text);
  EXPECT_EQ(FolderEntries(), std::vector<std::string>{"mrc_config.json"});
}

// A process killed at any moment of a save leaves the old bytes or the new.
TEST_F(ConfigStore, SaveKilledAnywhereLeavesTheOldOrTheNewFile) {
  Record a = InitValues(), b = InitValues();
  a.f[kFov] = 1;
  b.f[kFov] = 2;
  b.f[kPosX] = 0.1f;
  Put(config_, a);
  const std::string textA = config_.Serialize();
  WriteConfig(textA);  // not saved here: each child starts a saver thread of its own
  Put(config_, b);
  const std::string textB = config_.Serialize();

  for (int round = 0; round < 30; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (;;) {
        Put(config_, a);
        config_.Save();
        Put(config_, b);
        config_.Save();
      }
    }
    usleep(useconds_t(300 + round * 400));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    const std::string now = ReadFile(Path());
    ASSERT_TRUE(now == textA || now == textB) << "round " << round << ": '" << now << "'";
  }
}

// A child forked after a save finds no saver thread: it writes its saves on
// its own thread and still ends normally (joining the parent's thread would
// never return).
TEST_F(ConfigStore, ForkedChildWritesItsOwnSavesAndExits) {
  Put(config_, InitValues());
  config_.Save();
  config_.WaitForSaves();
  Record mine = InitValues();
  mine.f[kFov] = 3;
  Put(config_, mine);
  const std::string text = config_.Serialize();

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    config_.Save();
    config_.WaitForSaves();
    std::exit(ReadFile(Path()) == text ? 0 : 1);  // exit handlers run
  }
  int status = 0;
  pid_t ended = 0;
  for (int i = 0; i < 1000 && (ended = waitpid(child, &status, WNOHANG)) == 0; ++i) usleep(10000);
  if (ended == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the forked child did not end";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(ReadFile(Path()), text);
}

// The last of a burst of saves, asked for just before the host returns from
// main, is written by the exit hook. The child program prints the text of
// its last save and logs to stderr.
TEST_F(ConfigStore, SaveAskedForJustBeforeANormalExitReachesTheFile) {
  const std::string out = storage_.File("child.out");
  const std::string err = storage_.File("child.err");
  const std::string command =
      std::string("'") + LUMO_CONFIG_EXIT_CHILD + "' '" + storage_.path() + "' >'" + out + "' 2>'" + err + "'";
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(Folder());
    ASSERT_EQ(std::system(command.c_str()), 0) << ReadFile(err);
    const std::string last = ReadFile(out);
    ASSERT_NE(last.find("\"yaw\":"), std::string::npos) << last;
    EXPECT_EQ(ReadFile(Path()), last);
    EXPECT_NE(ReadFile(err).find("LumoConfig Save " + last), std::string::npos) << ReadFile(err);
    EXPECT_EQ(ReadFile(err).find("LumoConfig Save Error!"), std::string::npos) << ReadFile(err);
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"mrc_config.json"});
  }
}

// Mended: the temporary file was opened with O_CREAT|O_TRUNC and followed a
// link planted at its name: the link's target was overwritten and the
// configuration became a link to it. Now whatever holds the name goes, and
// a new file is made; a temporary file left by a killed save goes the same way.
TEST_F(ConfigStore, SaveNeverWritesThroughWhatHoldsTheTemporaryName) {
  const std::string victim = storage_.File("victim");
  const std::string precious = "precious\n";
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"link to a file elsewhere",
       [&] {
         WriteFile(victim, precious);
         fs::create_symlink(victim, TempPath());
       }},
      {"link to a path that does not exist yet", [&] { fs::create_symlink(victim, TempPath()); }},
      {"second name of a file elsewhere",
       [&] {
         WriteFile(victim, precious);
         fs::create_hard_link(victim, TempPath());
       }},
      {"left by a killed save", [&] { WriteFile(TempPath() + "-Kz3q09aB", "{\"fov\":"); }},
      {"left by a killed save of an older build", [&] { WriteFile(TempPath(), "{\"fov\":"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Folder());
    fs::remove(victim);
    WriteConfig("{\"fov\":1.0}\n");
    const bool victimExisted = (c.plant(), FileExists(victim));
    Record r = InitValues();
    r.f[kFov] = 2;
    Put(config_, r);
    const std::string text = config_.Serialize();
    logcapture::Clear();

    config_.Save();
    config_.WaitForSaves();

    EXPECT_EQ(logcapture::Count("LumoConfig Save " + text, kInfo), 1) << logcapture::Dump();
    EXPECT_FALSE(CountStarting("LumoConfig Save Error!")) << logcapture::Dump();
    EXPECT_EQ(ReadFile(Path()), text);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Path()))) << "the configuration is a link";
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"mrc_config.json"});
    if (victimExisted) {
      EXPECT_EQ(ReadFile(victim), precious);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(victim))) << "the link's target was created";
    }
  }
}

// Mended: Load opened the file for reading and update ("r+"), so a valid
// calibration on a read-only file or file system loaded nothing. Root
// ignores file permissions, so each case runs in a child process: as the
// unprivileged user 65534, or in a mount namespace of its own where the
// folder is bound read-only. There a Save fails and leaves the file alone.
TEST_F(ConfigStore, ReadOnlyConfigurationLoads) {
  Record example = InitValues();
  example.f[kFov] = 60;
  example.f[kOffsetY] = -0.25f;
  example.f[kPosX] = 0.5f;
  example.f[kPosY] = 1.5f;
  example.f[kPosZ] = -2;
  example.f[kRotW] = 1;
  example.f[kYaw] = 12.5f;

  // In the child: "" when it passed, "skip: why" when the case cannot be
  // set up here, otherwise what failed.
  auto loadAndSave = [&]() -> std::string {
    const int writable = ::open(Path().c_str(), O_RDWR | O_CLOEXEC);
    if (writable >= 0) {
      ::close(writable);
      return "skip: the file is writable even so";
    }
    if (::access(Path().c_str(), R_OK) != 0) return "skip: the file cannot be read at all here";
    Put(config_, Before());
    logcapture::Clear();
    config_.Init();
    if (!SameBits(Take(config_), example)) return "loaded " + Show(Take(config_)) + "\n" + logcapture::Dump();
    if (logcapture::WithPrefix("LumoConfig Load Ok!").size() != 1) return "no load line\n" + logcapture::Dump();
    config_.fov = 61;
    config_.Save();
    config_.WaitForSaves();
    if (CountStarting("LumoConfig Save Error!", kError) != 1) return "no save error\n" + logcapture::Dump();
    if (ReadFile(Path()) != kExample) return "the read-only file was replaced";
    return "";
  };
  auto asUnprivilegedUser = [&]() -> std::string {
    if (geteuid() == 0) {
      const gid_t nobody = 65534;
      if (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
          setresuid(nobody, nobody, nobody) != 0) {
        return std::string("skip: cannot become user 65534: ") + std::strerror(errno);
      }
    }
    return loadAndSave();
  };
  auto onReadOnlyMount = [&]() -> std::string {
    const std::string f = Folder();
    if (unshare(CLONE_NEWNS) != 0) return std::string("skip: no mount namespace: ") + std::strerror(errno);
    // Private first, so that nothing of this reaches the host's mounts.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(f.c_str(), f.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, f.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      return std::string("skip: no read-only bind mount: ") + std::strerror(errno);
    }
    return loadAndSave();
  };
  struct Case {
    const char* name;
    mode_t fileMode;
    std::function<std::string()> child;
  };
  const Case cases[] = {
      {"read-only file, unprivileged user", 0444, asUnprivilegedUser},
      {"read-only file system", 0644, onReadOnlyMount},
  };
  std::vector<std::string> skipped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Folder());
    WriteConfig(kExample);
    ASSERT_EQ(chmod(storage_.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(Folder().c_str(), 0755), 0);
    ASSERT_EQ(chmod(Path().c_str(), c.fileMode), 0);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(pipeFds[0]);
      const std::string result = c.child();
      const ssize_t n = write(pipeFds[1], result.data(), result.size());
      _exit(n == ssize_t(result.size()) ? 0 : 1);
    }
    close(pipeFds[1]);
    std::string result;
    char buffer[4096];
    for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof(buffer))) > 0;) result.append(buffer, size_t(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    if (result.rfind("skip: ", 0) == 0) {
      skipped.push_back(std::string(c.name) + ": " + result.substr(6));
      continue;
    }
    EXPECT_EQ(result, "");
  }
  if (skipped.size() == std::size(cases)) {
    GTEST_SKIP() << "neither a user without privileges nor a read-only mount is possible here: " << skipped[0] << "; "
                 << skipped[1];
  }
  for (const std::string& s : skipped) std::printf("not tested here: %s\n", s.c_str());
}
