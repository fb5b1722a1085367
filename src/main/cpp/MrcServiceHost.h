// Hosting of the MrcService: the port, the server task with its connection
// threads, the socket options, limits and time-outs it is assembled with, and
// the test client's task.
//
// Threads: Start and StartTestClient run on the host's threads and commit
// their tasks to the worker pool; a server task keeps its worker for as long
// as it serves: it accepts there and serves each connection it admits on a
// thread of its own, named "LumoMRC_Conn" (mrcwire::kMaxConnections at
// once, mrcwire::kConnectionsPerAddress from one address, each counted
// until its thread has ended; a connection that gives way, or whose peer
// has closed when its place is wanted, is shut down and the accept loop
// waits briefly for its thread; one that cannot be served is closed as soon
// as it is accepted). Stop may be called from any
// thread but a connection's; the destructor calls it at normal exit.
// PortProperty may be called from any thread.
// Ownership: one instance, destroyed at normal exit before the managers that
// connections use (ThreadManager, LumoLocator, LumoSnapshot): its constructor
// reaches them first. Each server task owns its listening socket and joins
// its connection threads before it ends; each connection's thread owns its
// socket. The process-wide Servers (never destroyed, under its own lock)
// knows the running servers and the sockets of their connections, to share
// the connections out and to stop them. A forked child forgets the parent's
// servers (it closes its copies of their descriptors) and stops none.
#pragma once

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

  // The running servers and their connections; also reached by the server
  // tasks, so that one still queued in the pool at exit finds it stopped.
  class Servers;

 private:
  Servers& servers_;
};
