// MrcService requests written out byte by byte (binary protocol, strict
// version header), as a companion sends them: for tests and benchmarks that
// hold raw sockets and must control every byte's timing.
#pragma once

#include <string>

namespace wire {

// A whole SendCommand request: id 7, every float field 0.
inline std::string SendCommandRequest() {
  const std::string zeros(8, '\0');
  std::string r("\x80\x01\x00\x01\x00\x00\x00\x0bSendCommand\x00\x00\x00\x01", 23);
  r += std::string("\x0c\x00\x01\x08\x00\x01\x00\x00\x00\x07", 10);
  r += std::string("\x0c\x00\x02\x04\x00\x01", 6) + zeros + std::string("\x04\x00\x02", 3) + zeros + '\0';
  r += std::string("\x0c\x00\x03\x04\x00\x01", 6) + zeros + std::string("\x04\x00\x02", 3) + zeros + '\0';
  return r + std::string(2, '\0');
}

}  // namespace wire
