// The camera configuration file: its exact one-line bytes, what loads from
// which text (and what a bad text leaves in the record), the round trip, and
// saves that replace the file whole or not at all.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HostDevice.h"
#include "LogCapture.h"
#include "LumoConfig.h"
#include "TempDir.h"

namespace fs = std::filesystem;

namespace {

constexpr int kInfo = 4;
constexpr int kError = 6;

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

class ConfigStore : public ::testing::Test {
 protected:
  void SetUp() override {
    logcapture::Install();
    HostDevice_SetStorageRoot(storage_.path().c_str());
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
  EXPECT_EQ(ReadFile(Path()), kExample);
  EXPECT_EQ(float(config_.planeDistance), 1.5f);
  EXPECT_EQ(logcapture::Count("LumoConfig Create Folder /storage/emulated/0/LumoConfig", kInfo), 1);
  EXPECT_EQ(logcapture::Count("LumoConfig Save " + kExample, kInfo), 1) << logcapture::Dump();
  EXPECT_FALSE(logcapture::Contains("LumoConfig Save Error!"));

  // The folder exists now: no second folder line, same bytes, nothing else left.
  chmod(Path().c_str(), 0640);
  config_.Save();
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
    r.f[kFov] = row.value;
    r.width = INT_MIN;
    r.height = INT_MAX;
    Put(config_, r);
    config_.Save();
    const std::string file = ReadFile(Path());
    EXPECT_EQ(file, std::string("{\"fov\":") + row.text +
                        ",\"height\":2147483647,\"offsetX\":0.0,\"offsetY\":0.0,\"offsetZ\":0.0,\"pitch\":0.0,"
                        "\"posX\":0.0,\"posY\":0.0,\"posZ\":0.0,\"rotW\":0.0,\"rotX\":0.0,\"rotY\":0.0,\"rotZ\":0.0,"
                        "\"width\":-2147483648,\"yaw\":0.0}\n");
  }
}

TEST_F(ConfigStore, SaveThenInitGivesBackEveryFiniteFloatBitForBit) {
  std::vector<float> special = {0.0f,        -0.0f,    0.1f,     -0.1f,    1.0f / 3,
                                FLT_MAX,     -FLT_MAX, FLT_MIN,  -FLT_MIN, std::numeric_limits<float>::denorm_min(),
                                16777217.0f, 1e-38f,   123.456f, 1e30f,    -7.5e-12f};
  std::mt19937 random(20240229);
  auto anyFinite = [&random] {
    for (;;) {
      const uint32_t bits = random();
      float f;
      std::memcpy(&f, &bits, sizeof(f));
      if (std::isfinite(f)) return f;
    }
  };
  const int32_t ints[] = {INT_MIN, INT_MAX, 0, -1, 720, 1280};
  for (int round = 0; round < 40; ++round) {
    Record r;
    for (int i = 0; i < 13; ++i) {
      r.f[i] = round * 13 + i < int(special.size()) ? special[round * 13 + i] : anyFinite();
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
  enum Kind { kText, kNoFile, kFolder };
  struct Case {
    const char* name;
    Kind kind;
    std::string text;
    bool loads;                                            // the load line, or else "LumoConfig Load Error!"
    std::function<void(Record&)> expect = [](Record&) {};  // applied to InitValues()
    std::string line = "";                                 // the exact load line, when given
  };
  auto fromFile = [](Record& r) {
    for (int i = 0; i <= kFov; ++i) r.f[i] = float(i + 1);
  };
  std::string deepMember = "{\"fov\":" + std::string(20000, '[') + std::string(20000, ']') + "}";
  std::string garbage;
  std::minstd_rand bytes(7);
  for (int i = 0; i < 4096; ++i) garbage.push_back(char(bytes() % 255 + 1));
  const std::string all =
      "\"posX\":1,\"posY\":2,\"posZ\":3,\"rotX\":4,\"rotY\":5,\"rotZ\":6,\"rotW\":7,\"offsetX\":8,\"offsetY\":9,"
      "\"offsetZ\":10,\"fov\":11";

  const std::vector<Case> cases = {
      {"no file", kNoFile, "", false},
      {"folder in the file's place", kFolder, "", false},
      {"empty file", kText, "", false},
      {"white space only", kText, " \n\t", false},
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
      {"pitch is a string", kText, "{" + all + ",\"pitch\":\"12\",\"yaw\":13,\"width\":14,\"height\":15}", false,
       fromFile},
      {"posX is a string", kText, "{\"posX\":\"1\",\"fov\":5,\"width\":3}", false},
      {"root is an array", kText, "[1,2,3]", false},
      {"root is a number", kText, "5", false},
      {"root is a string", kText, "\"{}\"", false},
      {"root is a boolean", kText, "true", false},
      {"width without height", kText, "{\"width\":1000}", true,
       [](Record& r) {
         r.f[kYaw] = 0;
         r.width = 1000;
       }},
      {"reals as integers go toward zero", kText, "{\"width\":800.9,\"height\":-800.9}", true,
       [](Record& r) {
         r.f[kYaw] = 0;
         r.width = 800;
         r.height = -800;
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
       }},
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
         r.f[kYaw] = kOldYaw;
       }},
      {"bytes that are not UTF-8", kText, "{\"fov\":5,\"\xff\xfe\":\"\xc3\x28\",\"k\":\"\x80\"}", true,
       [](Record& r) {
         r.f[kFov] = 5;
         r.f[kYaw] = 0;
       }},
      {"binary", kText, garbage, false},
      {"infinity as written by the writer", kText, "{\"fov\":1e+9999}", false},
      {"large but plausible", kText, "{\"fov\":5}" + std::string(600 * 1024, ' '), true,
       [](Record& r) {
         r.f[kFov] = 5;
         r.f[kYaw] = 0;
       }},
      {"too large to be a configuration", kText, "{\"fov\":5}" + std::string(2 * 1024 * 1024, ' '), false},
  };

  for (const Case& c : cases) {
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
      EXPECT_FALSE(logcapture::Contains("LumoConfig Load Error!"));
    } else {
      EXPECT_TRUE(loadLines.empty()) << logcapture::Dump();
      EXPECT_EQ(logcapture::Count("LumoConfig Load Error!", kError), 1) << logcapture::Dump();
    }
    if (c.kind == kNoFile) {
      EXPECT_FALSE(FileExists(Folder())) << "Load created something";
    }
    EXPECT_EQ(logcapture::Lines().size(), 1u) << logcapture::Dump();
  }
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
    std::function<void()> clear = [] {};
    bool oldFileStays = true;
  };
  const rlim_t noLimit = RLIM_INFINITY;
  const std::vector<Case> cases = {
      {"temporary file cannot be created", [&] { fs::create_directories(TempPath() + "/x"); },
       [&] { fs::remove_all(TempPath()); }},
      {"file system full after a few bytes",
       [&] {
         signal(SIGXFSZ, SIG_IGN);
         rlimit small{40, noLimit};
         setrlimit(RLIMIT_FSIZE, &small);
       },
       [&] {
         rlimit none{noLimit, noLimit};
         setrlimit(RLIMIT_FSIZE, &none);
       }},
      {"a folder holds the file's name",
       [&] {
         fs::remove(Path());
         fs::create_directories(Path() + "/x");
       },
       [] {}, false},
      {"shared storage missing", [&] { HostDevice_SetStorageRoot(storage_.File("missing").c_str()); },
       [&] { HostDevice_SetStorageRoot(storage_.path().c_str()); }},
      {"infinite field", [&] { config_.fov = INFINITY; }},
      {"negative infinite field", [&] { config_.posZ = -INFINITY; }},
      {"field that is not a number", [&] { config_.yaw = NAN; }},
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
    c.clear();

    EXPECT_EQ(logcapture::Count("LumoConfig Save " + text, kInfo), 1) << logcapture::Dump();
    EXPECT_EQ(logcapture::Count("LumoConfig Save Error!", kError), 1) << logcapture::Dump();
    if (c.oldFileStays) {
      EXPECT_EQ(ReadFile(Path()), old);
    }
    EXPECT_FALSE(FileExists(TempPath())) << "temporary file left behind";
    EXPECT_FALSE(FileExists(storage_.File("missing")));
  }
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
  EXPECT_EQ(logcapture::Count("LumoConfig Save Error!"), 0) << logcapture::Dump();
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
  config_.Save();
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
