// The plugin loaded by a real VM: JNI_OnLoad, the activity, the Java calls.

#include <gtest/gtest.h>

#include "HostDevice.h"
#include "JvmHost.h"
#include "LogCapture.h"
#include "LumoMRCTool.h"
#include "TempDir.h"

TEST(JavaBridge, LoadRunsOnLoadAndFindsUnityActivity) {
  logcapture::Install();
  TempDir storage;
  HostDevice_SetStorageRoot(storage.path().c_str());
  jvm::Start();
  jobject unityActivity = jvm::NewActivity("unity");
  jvm::SetCurrentActivity(unityActivity);
  ASSERT_EQ(jvm::LoadPlugin(), "");
  EXPECT_TRUE(logcapture::Contains("LumoJavaPlugin::InitEnv", 4)) << logcapture::Dump();
  EXPECT_TRUE(logcapture::Contains("LumoJavaPlugin::LoadUnityPlayer", 4));

  jobject other = jvm::NewActivity("other");
  SetupMRCTool(other);
  EXPECT_FALSE(logcapture::Contains("LumoJavaPlugin::InitMRCTool"));
  OnMRCPause(true);
  OnMRCPause(false);
  StartMrcService();
  EXPECT_EQ(jvm::TakeManagerCalls(),
            "enableRecord(unity,false)\nenableRecord(unity,true)\nstartMrcService(unity,1)\n");
}
