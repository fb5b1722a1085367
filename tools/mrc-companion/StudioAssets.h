// The studio's page files (HTML, CSS, JavaScript) and its default profile,
// built into the program from tools/mrc-companion/studio/ so that it serves
// them wherever it runs. The table is generated at build time (embed.cmake).
//
// Threads: constant data, read from any thread.
#pragma once

#include <cstddef>
#include <string>

namespace studio {

struct Asset {
  const char* path;           // "/index.html", "/studio.js", ...
  const char* type;           // its Content-Type
  const unsigned char* data;  // followed by a 0 byte that `size` leaves out
  size_t size;
};

const Asset* FindAsset(const std::string& path);

}  // namespace studio
