// The library's service as the tests drive it (tests linked STATIC): a
// server started on a free port through the exports the host calls.
#pragma once

#include <cstdint>
#include <string>

#include "HostDevice.h"
#include "LumoLocator.h"
#include "LumoMRCTool.h"
#include "LumoSnapshot.h"
#include "ServicePeer.h"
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

}  // namespace service
