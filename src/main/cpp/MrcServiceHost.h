// Hosting of the MrcService: the port, the socket options and limits the
// server is assembled with, the server task and the test client's task.
//
// Threads: both tasks run on a worker of the pool and keep it for as long as
// they run; PortProperty may be called from any thread.
#pragma once

#include <string>

namespace mrchost {

// The port in "persist.sys.mrc.port" (0 when unset or not a number).
int PortProperty();
// The server task: serves MrcService on the port until the server fails.
void Serve(int port);
// The test-client task: one GetPoseImage from host:port, written to the
// test client's file.
void FetchOneImage(const std::string& host, int port);

}  // namespace mrchost
