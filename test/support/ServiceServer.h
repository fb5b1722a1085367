// The library's service as the tests drive it (tests linked STATIC): the
// exports the host calls, and a server started on a free port.
#pragma once

#include <cstdint>
#include <string>

#include "HostDevice.h"
#include "LumoLocator.h"
#include "LumoSnapshot.h"
#include "ServicePeer.h"
#include "ThreadManager.h"

extern "C" {
void SetLocatorCamera(void* handle);
void SetMrcCommandCallBack(MrcCommandCallback callback);
void SetAppPageState(int32_t state);
void StartService();
void StartTestClient(const char* host, int port);
void TakeScreenShot();
void OnLocatorUpdate();
void UpdateScreenSize(int32_t width, int32_t height);
}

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

}  // namespace service
