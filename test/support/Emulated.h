// Whether the test runs on an emulated CPU: `./run test --arch arm64` sets
// LUMO_EMULATED_CPU=1 for the suite it runs under qemu-user. Only faults of
// the emulator itself may be skipped on it (say which in the skip message).
#pragma once

#include <cstdlib>
#include <cstring>

inline bool RunsEmulated() {
  const char* value = std::getenv("LUMO_EMULATED_CPU");
  return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}
