// The plugin loaded by a real VM (System.load runs JNI_OnLoad): where the
// host's activity comes from, the calls into MRCManager with the arguments the
// Java side received, and hosts whose classes are missing or off the contract.
// Every case runs in a process of its own, with a VM of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "HostDevice.h"
#include "JvmHost.h"
#include "LogCapture.h"
#include "LumoMRCTool.h"
#include "TempDir.h"

namespace {

constexpr int kInfo = 4;
constexpr int kError = 6;

class JavaBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    logcapture::Install();
    HostDevice_SetStorageRoot(storage_.path().c_str());
  }

  // Nothing pending on the calling thread (the host would trip over it).
  static bool NothingPending() { return !jvm::Env()->ExceptionCheck(); }

  TempDir storage_;
};

}  // namespace

TEST_F(JavaBridge, LoadTakesUnityActivityAndSetupIgnoresItsArgument) {
  JavaVM* vm = jvm::Start();
  jvm::SetCurrentActivity(jvm::NewActivity("unity"));
  ASSERT_EQ(jvm::LoadPlugin(), "");

  // The VM ran JNI_OnLoad, in this order, all at info priority.
  const int initEnv = logcapture::IndexOf("LumoJavaPlugin::InitEnv");
  const int find = logcapture::IndexOf("LumoJavaPlugin::Find MRCManagers");
  const int unity = logcapture::IndexOf("LumoJavaPlugin::LoadUnityPlayer");
  ASSERT_GE(initEnv, 0) << logcapture::Dump();
  EXPECT_LT(initEnv, find);
  EXPECT_LT(find, unity);
  for (const char* line :
       {"LumoJavaPlugin::InitEnv", "LumoJavaPlugin::Find MRCManagers", "LumoJavaPlugin::LoadUnityPlayer"}) {
    EXPECT_EQ(logcapture::Count(line, kInfo), 1) << line;
  }
  EXPECT_TRUE(logcapture::WithPrefix("LumoJavaPlugin can't").empty()) << logcapture::Dump();

  SetupMRCTool(jvm::NewActivity("other"));
  EXPECT_FALSE(logcapture::Contains("LumoJavaPlugin::InitMRCTool"));
  EXPECT_EQ(logcapture::WithPrefix("SetupMRCTool: 0x").size(), 1u) << logcapture::Dump();

  OnMRCPause(true);
  OnMRCPause(false);
  StartMrcService();
  // A host thread the library has not seen before attaches itself.
  std::thread([] { OnMRCPause(true); }).join();
  EXPECT_EQ(jvm::TakeManagerCalls(),
            "enableRecord(unity,false)\n"
            "enableRecord(unity,true)\n"
            "startMrcService(unity,1)\n"
            "enableRecord(unity,false)\n");
  EXPECT_EQ(logcapture::Count("OnMRCPause: 1", kInfo), 2);
  EXPECT_EQ(logcapture::Count("OnMRCPause: 0", kInfo), 1);
  EXPECT_EQ(logcapture::Count("LumoJavaPlugin::EnableMRC 0", kInfo), 2);
  EXPECT_EQ(logcapture::Count("LumoJavaPlugin::EnableMRC 1", kInfo), 1);
  EXPECT_EQ(logcapture::Count("LumoJavaPlugin::StartMrcService:1", kInfo), 1);
  EXPECT_TRUE(NothingPending());

  // A second entry, called by the host itself from this native thread, where
  // the host's classes are not visible: the failed lookup is cleared and
  // named, and replaces neither the class nor the activity.
  jvm::SetCurrentActivity(jvm::NewActivity("second"));
  logcapture::Clear();
  EXPECT_EQ(JNI_OnLoad(vm, nullptr), JNI_VERSION_1_6);
  EXPECT_TRUE(NothingPending());
  EXPECT_EQ(logcapture::WithPrefix("LumoJavaPlugin class MRCManager not found from this native thread").size(), 1u)
      << logcapture::Dump();
  OnMRCPause(false);
  EXPECT_EQ(jvm::TakeManagerCalls(), "enableRecord(unity,true)\n");
  EXPECT_FALSE(logcapture::Contains("LumoJavaPlugin MRCManager.enableRecord threw")) << logcapture::Dump();
}

TEST_F(JavaBridge, NullCurrentActivityLeavesTheFirstSetupArgument) {
  jvm::Start();
  ASSERT_EQ(jvm::LoadPlugin(), "");
  EXPECT_TRUE(logcapture::Contains("LumoJavaPlugin::LoadUnityPlayer", kInfo));
  EXPECT_TRUE(logcapture::WithPrefix("LumoJavaPlugin can't").empty()) << logcapture::Dump();

  SetupMRCTool(jvm::NewActivity("host"));
  SetupMRCTool(jvm::NewActivity("later"));
  EXPECT_EQ(logcapture::Count("LumoJavaPlugin::InitMRCTool", kInfo), 1);
  OnMRCPause(false);
  EXPECT_EQ(jvm::TakeManagerCalls(), "enableRecord(host,true)\n");
}

TEST_F(JavaBridge, MissingUnityPlayerIsClearedAndSetupSuppliesTheActivity) {
  jvm::Start(jvm::ClassSet::kNoUnity);
  ASSERT_EQ(jvm::LoadPlugin(), "") << "the lookup's exception reached the loader";
  EXPECT_EQ(logcapture::Count("LumoJavaPlugin can't find UnityPlayer", kInfo), 1) << logcapture::Dump();

  SetupMRCTool(jvm::NewActivity("host"));
  EXPECT_EQ(logcapture::Count("LumoJavaPlugin::InitMRCTool", kInfo), 1);
  StartMrcService();
  EXPECT_EQ(jvm::TakeManagerCalls(), "startMrcService(host,1)\n");
}

TEST_F(JavaBridge, MissingManagerClassIsLeftToTheLoaderAndNothingIsCalled) {
  JavaVM* vm = jvm::Start(jvm::ClassSet::kNoManager);
  // HotSpot throws the pending exception from System.load and unloads the
  // library; the test keeps it mapped.
  const std::string error = jvm::LoadPlugin(/*keepMapped=*/true);
  EXPECT_NE(error.find("NoClassDefFoundError"), std::string::npos) << error;
  EXPECT_NE(error.find("com/lumo/mrctool/MRCManager"), std::string::npos) << error;
  EXPECT_EQ(logcapture::Count("Can't Find MRCManager Class", kInfo), 1) << logcapture::Dump();
  EXPECT_FALSE(logcapture::Contains("LumoJavaPlugin::LoadUnityPlayer")) << "Unity's activity was looked up";
  // The entry answers JNI 1.6 all the same; called by the host from a
  // native thread, with no Java caller to take it, the lookup's exception is
  // cleared.
  logcapture::Clear();
  EXPECT_EQ(JNI_OnLoad(vm, nullptr), JNI_VERSION_1_6);
  EXPECT_TRUE(NothingPending());
  EXPECT_EQ(logcapture::WithPrefix("LumoJavaPlugin class MRCManager not found from this native thread").size(), 1u)
      << logcapture::Dump();

  logcapture::Clear();
  SetupMRCTool(jvm::NewActivity("host"));
  OnMRCPause(true);
  StartMrcService();
  EXPECT_EQ(logcapture::Count("LumoJavaPlugin MRCManager class missing, enableRecord not called", kError), 1)
      << logcapture::Dump();
  EXPECT_EQ(logcapture::Count("LumoJavaPlugin MRCManager class missing, startMrcService not called", kError), 1);
  EXPECT_TRUE(NothingPending());
}

// A host that never lets the runtime load the library and calls the entry
// from native threads: its classes are not visible there; nothing is left
// pending, and the calls into Java are skipped with one error line each.
TEST_F(JavaBridge, EntryCalledOnlyFromNativeThreadsLeavesNothingPending) {
  JavaVM* vm = jvm::Start();
  jvm::SetCurrentActivity(jvm::NewActivity("unity"));
  std::thread([vm] {
    EXPECT_EQ(JNI_OnLoad(vm, nullptr), JNI_VERSION_1_6);
    JNIEnv* env = nullptr;
    ASSERT_EQ(vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6), JNI_OK);
    EXPECT_FALSE(env->ExceptionCheck());
  }).join();
  EXPECT_EQ(JNI_OnLoad(vm, nullptr), JNI_VERSION_1_6);
  EXPECT_TRUE(NothingPending());
  EXPECT_EQ(logcapture::WithPrefix("LumoJavaPlugin class MRCManager not found from this native thread").size(), 2u)
      << logcapture::Dump();

  SetupMRCTool(jvm::NewActivity("host"));
  OnMRCPause(false);
  StartMrcService();
  EXPECT_TRUE(NothingPending());
  EXPECT_EQ(logcapture::Count("LumoJavaPlugin MRCManager class missing, enableRecord not called", kError), 1)
      << logcapture::Dump();
  EXPECT_EQ(logcapture::Count("LumoJavaPlugin MRCManager class missing, startMrcService not called", kError), 1);
  EXPECT_FALSE(logcapture::Contains("LumoJavaPlugin MRCManager.enableRecord threw"));
  EXPECT_EQ(jvm::TakeManagerCalls(), "");
}

TEST_F(JavaBridge, HostOffTheContractIsReportedAndLeavesNothingPending) {
  jvm::Start(jvm::ClassSet::kBrokenContract);
  // UnityPlayer without currentActivity: the failed lookup is the loader's.
  const std::string error = jvm::LoadPlugin(/*keepMapped=*/true);
  EXPECT_NE(error.find("NoSuchFieldError"), std::string::npos) << error;
  EXPECT_EQ(logcapture::Count("LumoJavaPlugin can't find currentActivity", kError), 1) << logcapture::Dump();

  SetupMRCTool(jvm::NewActivity("host"));
  EXPECT_EQ(logcapture::Count("LumoJavaPlugin::InitMRCTool", kInfo), 1) << "the activity was not left null";

  // enableRecord throws on the Java side: logged and cleared.
  OnMRCPause(false);
  EXPECT_EQ(logcapture::Count("LumoJavaPlugin MRCManager.enableRecord threw", kError), 1) << logcapture::Dump();
  EXPECT_TRUE(NothingPending());
  // startMrcService exists only with another signature: not called.
  StartMrcService();
  EXPECT_EQ(logcapture::Count("LumoJavaPlugin can't find MRCManager.startMrcService", kError), 1) << logcapture::Dump();
  EXPECT_TRUE(NothingPending());
  EXPECT_EQ(jvm::TakeManagerCalls(), "enableRecord(host,true)\n");
}

// A host whose enableRecord calls back into the library, as the imager's
// first use switches recording on: on the same thread, and from a thread of
// its own that it joins. Neither may find the library mid-construction.
class JavaBridgeCallBack : public JavaBridge, public ::testing::WithParamInterface<int> {};

TEST_P(JavaBridgeCallBack, EnableRecordMayCallBackIntoTheLibrary) {
  jvm::Start();
  jvm::SetCurrentActivity(jvm::NewActivity("unity"));
  ASSERT_EQ(jvm::LoadPlugin(), "");
  SetupMRCTool(nullptr);
  JNIEnv* env = jvm::Env();
  jclass manager = jvm::FindAppClass(env, "com/lumo/mrctool/MRCManager");
  ASSERT_NE(manager, nullptr) << jvm::TakeException(env);
  env->SetStaticIntField(manager, env->GetStaticFieldID(manager, "callBack", "I"), GetParam());
  ASSERT_EQ(jvm::TakeException(env), "");
  env->DeleteLocalRef(manager);

  // The first use of the imager, from a thread the test can give up on.
  struct Done {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  std::thread([done] {
    SetCameraTexture(0, 0, 0);
    std::lock_guard<std::mutex> lock(done->mutex);
    done->done = true;
    done->changed.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(done->mutex);
  ASSERT_TRUE(done->changed.wait_for(lock, std::chrono::seconds(60), [&] { return done->done; }))
      << "the host's call back never returned\n"
      << logcapture::Dump();
  EXPECT_EQ(jvm::TakeManagerCalls(), "enableRecord(unity,true)\n");
  EXPECT_EQ(logcapture::Count("LumoImagerIPC OnMRCSurfaceDestroyed", kInfo), 1) << logcapture::Dump();
  EXPECT_FALSE(logcapture::Contains("LumoJavaPlugin MRCManager.enableRecord threw")) << logcapture::Dump();
}

INSTANTIATE_TEST_SUITE_P(Hosts, JavaBridgeCallBack, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 1 ? std::string("same_thread") : std::string("joined_thread");
                         });

namespace {

// Threads the VM counts as live (ThreadMXBean.getThreadCount).
int LiveJavaThreads() {
  JNIEnv* env = jvm::Env();
  jclass factory = env->FindClass("java/lang/management/ManagementFactory");
  jmethodID getBean = env->GetStaticMethodID(factory, "getThreadMXBean", "()Ljava/lang/management/ThreadMXBean;");
  jobject bean = env->CallStaticObjectMethod(factory, getBean);
  EXPECT_EQ(jvm::TakeException(env), "");
  jclass beanClass = env->FindClass("java/lang/management/ThreadMXBean");
  const jint count = env->CallIntMethod(bean, env->GetMethodID(beanClass, "getThreadCount", "()I"));
  EXPECT_EQ(jvm::TakeException(env), "");
  env->DeleteLocalRef(beanClass);
  env->DeleteLocalRef(bean);
  env->DeleteLocalRef(factory);
  return count;
}

}  // namespace

TEST_F(JavaBridge, AThreadTheLibraryAttachedIsDetachedWhenItExitsAndNoOtherIs) {
  JavaVM* vm = jvm::Start();
  jvm::SetCurrentActivity(jvm::NewActivity("unity"));
  ASSERT_EQ(jvm::LoadPlugin(), "");
  const int before = LiveJavaThreads();
  // Fresh native threads, each ending right after its calls into Java.
  for (int i = 0; i < 3; ++i) {
    std::thread([] {
      OnMRCPause(true);
      StartMrcService();
    }).join();
  }
  EXPECT_EQ(jvm::TakeManagerCalls(),
            "enableRecord(unity,false)\nstartMrcService(unity,1)\n"
            "enableRecord(unity,false)\nstartMrcService(unity,1)\n"
            "enableRecord(unity,false)\nstartMrcService(unity,1)\n");
  EXPECT_EQ(LiveJavaThreads(), before) << "threads left attached after they ended";

  // A thread that attached itself is the host's to detach: still attached
  // after the library's calls.
  jint afterCalls = JNI_ERR;
  std::thread([&] {
    jvm::Env();
    OnMRCPause(false);
    JNIEnv* env = nullptr;
    afterCalls = vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6);
    vm->DetachCurrentThread();
  }).join();
  EXPECT_EQ(afterCalls, JNI_OK);
  EXPECT_EQ(jvm::TakeManagerCalls(), "enableRecord(unity,true)\n");
  EXPECT_EQ(LiveJavaThreads(), before);
  // The thread that loaded the library stays attached too.
  JNIEnv* env = nullptr;
  EXPECT_EQ(vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6), JNI_OK);
}

// The library never loaded by a VM: calls into Java are logged and return.
TEST(JavaBridgeWithoutVm, CallsIntoJavaLogAndReturn) {
  logcapture::Install();
  TempDir storage;
  HostDevice_SetStorageRoot(storage.path().c_str());
  SetupMRCTool(nullptr);
  OnMRCPause(true);
  StartMrcService();
  const char* ip = GetLocalIp();
  ASSERT_NE(ip, nullptr);
  EXPECT_EQ(std::string(ip).rfind("127.", 0), std::string::npos) << ip;
  EXPECT_EQ(logcapture::Count("LumoJavaPlugin no Java VM!", kError), 4) << logcapture::Dump();
  EXPECT_TRUE(logcapture::Contains("LumoJavaPlugin::InitMRCTool", kInfo));
  EXPECT_TRUE(logcapture::Contains("LumoJavaPlugin::EnableMRC 0", kInfo));
  EXPECT_TRUE(logcapture::Contains("LumoJavaPlugin::StartMrcService:1", kInfo));
}
