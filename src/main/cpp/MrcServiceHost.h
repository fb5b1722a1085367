// Hosting of the MrcService: the port, the server task with its connection
// threads, the socket options, limits and time-outs it is assembled with, and
// the test client's task.
//
// Threads: Start and StartTestClient run on the host's threads and commit
// their tasks to the worker pool; a server task keeps its worker for as long
// as it serves and serves each connection on a thread of Thrift's server
// framework (at most mrcwire::kMaxConnections at once, named "LumoMRC_Conn";
// a further connection waits in the listen queue). Stop may be called from
// any thread but a connection's; the destructor calls it at normal exit.
// PortProperty may be called from any thread.
// Ownership: one instance, destroyed at normal exit before the managers that
// connections use (ThreadManager, LumoLocator, LumoSnapshot): its constructor
// reaches them first. Each server task owns its server; the instance knows
// the running ones and the sockets of their connections (Servers, under its
// lock) only to stop them.
#pragma once

#include <memory>
#include <string>

#include "Singleton.h"

namespace mrchost {

// The port in "persist.sys.mrc.port" (0 when unset or not a number).
int PortProperty();

}  // namespace mrchost

class MrcServiceHost : public Singleton<MrcServiceHost> {
 public:
  MrcServiceHost();
  ~MrcServiceHost() override;

  // Commits a server task for `port` (the commit rule of every worker task).
  void Start(int port);
  // Commits the test client's task: one GetPoseImage from host:port, written
  // to the test client's file.
  void StartTestClient(std::string host, int port);
  // Stops every server: no new connection, every connection closed, remote
  // commands refused; returns once each server task has finished serving.
  // Server tasks that start later end at once.
  void Stop();

  // The running servers and their connections; shared with the server
  // tasks, so that one still queued in the pool at exit finds it stopped.
  class Servers;

 private:
  const std::shared_ptr<Servers> servers_;
};
