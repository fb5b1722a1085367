// The library's service as the tests drive it (tests linked STATIC): a
// server started on a free port through the exports the host calls.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "HostDevice.h"
#include "LogCapture.h"
#include "LumoLocator.h"
#include "LumoMRCTool.h"
#include "LumoSnapshot.h"
#include "ServicePeer.h"
#include "TempDir.h"
#include "ThreadManager.h"

namespace service {

constexpr const char* kPortProperty = "persist.sys.mrc.port";

// Starts the worker pool and a server on a free port through the property;
// returns the port once it listens, or -1.
inline int StartOnFreePort(int workers = 2) {
  Singleton<ThreadManager>::Instance().Init(workers);
  const int port = peer::FreePort();
  HostDevice_SetProperty(kPortProperty, std::to_string(port).c_str());
  StartService();
  return peer::WaitForListening(port) ? port : -1;
}

// Puts a copy of these bytes in the snapshot store, as the snapshot thread
// stores a finished picture of width x height.
inline void StoreSnapshot(const std::string& bytes, int32_t width = 0, int32_t height = 0) {
  auto* data = static_cast<uint8_t*>(std::malloc(bytes.size()));
  std::memcpy(data, bytes.data(), bytes.size());
  Singleton<LumoSnapshot>::Instance().Replace(data, int32_t(bytes.size()), width, height);
}

// The log captured, the storage in a folder of the test's own and a server
// listening on port_. A fixture's own SetUp calls this one first and stops
// if it failed (HasFatalFailure).
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logcapture::Install();
    HostDevice_SetStorageRoot(storage_.path().c_str());
    // No Java host to ask for a folder of the app's own: the shared folder is
    // writable, as before Android 11 or with all-files access.
    HostDevice_SetScopedStorage(nullptr);
    port_ = StartOnFreePort();
    ASSERT_GT(port_, 0) << logcapture::Dump();
  }

  TempDir storage_;
  int port_ = -1;
};

}  // namespace service
