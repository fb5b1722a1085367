// The pose a C++ host gets from GetCameraPose for a given record: the Mono
// test's reference. Each input line holds, as hexadecimal float bits, the
// application frame (t x y z, r x y z w), the recorded pose (p x y z, q x y z
// w), yaw, pitch, offset x y z, then the platform as a decimal integer. Each
// output line is the position and orientation (x y z, x y z w) as float bits.
// The record is set field by field, as the C++ pose tests set it.
//
// Threads: one, the main thread.

#include <android/log.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "LVRSim.h"
#include "LumoConfig.h"
#include "LumoMRCTool.h"

namespace {

float FromBits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof(f));
  return f;
}

uint32_t ToBits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof(bits));
  return bits;
}

void Quiet(const __android_logger_data*, const char*) {}

}  // namespace

int main() {
  __android_log_set_logger(Quiet);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    float v[19];
    for (float& f : v) {
      uint32_t bits = 0;
      if (!(in >> std::hex >> bits)) return 2;
      f = FromBits(bits);
    }
    int platform = 0;
    if (!(in >> std::dec >> platform)) return 2;

    LVRSim_SetAppFrame(&v[0], &v[3]);
    LumoConfig& c = LumoConfig::Instance();
    c.posX = v[7];
    c.posY = v[8];
    c.posZ = v[9];
    c.rotX = v[10];
    c.rotY = v[11];
    c.rotZ = v[12];
    c.rotW = v[13];
    c.yaw = v[14];
    c.pitch = v[15];
    c.offsetX = v[16];
    c.offsetY = v[17];
    c.offsetZ = v[18];
    float p[3] = {0, 0, 0};
    float q[4] = {0, 0, 0, 0};
    GetCameraPose(p, q, platform);
    std::printf("%08x %08x %08x %08x %08x %08x %08x\n", ToBits(p[0]), ToBits(p[1]), ToBits(p[2]), ToBits(q[0]),
                ToBits(q[1]), ToBits(q[2]), ToBits(q[3]));
    std::fflush(stdout);
  }
  return 0;
}
