// MrcService requests written out byte by byte (binary protocol, strict
// version header), as a companion sends them: for tests and benchmarks that
// hold raw sockets and must control every byte's timing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace wire {

inline std::string Int32(int32_t value) {
  const uint32_t v = static_cast<uint32_t>(value);
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

inline std::string CallHeader(const std::string& method) {
  return std::string("\x80\x01\x00\x01", 4) + Int32(int32_t(method.size())) + method + Int32(1);
}

// A whole SendCommand request: this id, every float field 0, and after the
// command `padding` bytes or more of fields the server does not know (strings
// of at most 4000 bytes each), which it reads and skips.
inline std::string SendCommandRequest(int32_t id = 7, size_t padding = 0) {
  const std::string zeros(8, '\0');
  std::string r = CallHeader("SendCommand");
  r += std::string("\x0c\x00\x01\x08\x00\x01", 6) + Int32(id);
  r += std::string("\x0c\x00\x02\x04\x00\x01", 6) + zeros + std::string("\x04\x00\x02", 3) + zeros + '\0';
  r += std::string("\x0c\x00\x03\x04\x00\x01", 6) + zeros + std::string("\x04\x00\x02", 3) + zeros + '\0';
  r += '\0';  // the command's end
  for (size_t added = 0; added < padding; added += 4000) {
    r += std::string("\x0b\x00\x64", 3) + Int32(4000) + std::string(4000, 'p');
  }
  return r + '\0';
}

inline std::string CheckStateRequest() { return CallHeader("CheckVRAppState") + '\0'; }

// The reply to CheckStateRequest with this page state.
inline std::string CheckStateReply(int32_t state) {
  return std::string("\x80\x01\x00\x02", 4) + Int32(15) + "CheckVRAppState" + Int32(1) +
         std::string("\x08\x00\x00", 3) + Int32(state) + '\0';
}

inline std::string GetPoseImageRequest() { return CallHeader("GetPoseImage") + '\0'; }

}  // namespace wire
