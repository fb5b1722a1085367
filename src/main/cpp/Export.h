// The library's public symbols: unmangled and visible. Everything else is
// hidden (compiled with hidden visibility and cut by the linker's export map).
#pragma once

#define LUMO_EXPORT extern "C" __attribute__((visibility("default")))
