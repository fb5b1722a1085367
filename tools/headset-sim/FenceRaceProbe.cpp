// A preloaded probe (LD_PRELOAD) that shows llvmpipe freeing a fence while
// one of its rasteriser threads is still signalling it.
//
// A rasteriser thread ("llvmpipe-N") ends its share of a scene by locking the
// scene's fence, counting itself in, broadcasting its condition variable and
// unlocking. The context's thread polls the count without the lock; once it
// is complete it recycles the scene and drops the fence's last reference,
// destroying the mutex and condition variable and freeing the fence, even
// when the last rasteriser thread has not yet broadcast and unlocked. The
// window is a few instructions wide, unless that thread is preempted right
// there, as a loaded machine does; its broadcast and unlock then write into
// freed memory that may belong to something else by then.
//
// The probe widens that window: each broadcast from a rasteriser thread
// sleeps first (LUMO_FENCE_PROBE_US, default 3000 microseconds), and a
// condition variable destroyed meanwhile by another thread is reported on
// stderr (the first time with the destroying thread's stack) and counted; such
// a broadcast is then skipped, since nobody can wait on a destroyed variable.
// The unlock that follows still touches the freed fence, as llvmpipe does.
//
// Threads: any; the table of broadcasts in flight is atomics only.
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kSlots = 64;
std::atomic<pthread_cond_t*> gInFlight[kSlots];
std::atomic<bool> gDestroyed[kSlots];
std::atomic<unsigned> gRaces{0};

using CondFn = int (*)(pthread_cond_t*);

CondFn Next(const char* name) {
  // The version the rest of the process binds to.
  return reinterpret_cast<CondFn>(dlvsym(RTLD_NEXT, name, "GLIBC_2.3.2"));
}

bool OnRasteriserThread() {
  char name[16] = {};
  return pthread_getname_np(pthread_self(), name, sizeof(name)) == 0 && std::strncmp(name, "llvmpipe-", 9) == 0;
}

unsigned DelayUs() {
  static const unsigned us = [] {
    const char* text = std::getenv("LUMO_FENCE_PROBE_US");
    return text != nullptr ? unsigned(std::strtoul(text, nullptr, 10)) : 3000u;
  }();
  return us;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int pthread_cond_broadcast(pthread_cond_t* cond) {
  static const CondFn next = Next("pthread_cond_broadcast");
  if (!OnRasteriserThread()) return next(cond);
  int slot = -1;
  for (int i = 0; i < kSlots && slot < 0; ++i) {
    pthread_cond_t* expected = nullptr;
    if (gInFlight[i].compare_exchange_strong(expected, cond)) slot = i;
  }
  if (slot < 0) return next(cond);
  gDestroyed[slot].store(false);
  usleep(DelayUs());
  const bool destroyed = gDestroyed[slot].exchange(false);
  gInFlight[slot].store(nullptr);
  if (destroyed) return 0;
  return next(cond);
}

extern "C" __attribute__((visibility("default"))) int pthread_cond_destroy(pthread_cond_t* cond) {
  static const CondFn next = Next("pthread_cond_destroy");
  for (int i = 0; i < kSlots; ++i) {
    if (gInFlight[i].load() != cond) continue;
    gDestroyed[i].store(true);
    const unsigned n = gRaces.fetch_add(1) + 1;
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    std::fprintf(stderr,
                 "fence-race-probe: thread \"%s\" destroyed a fence's condition variable while a rasteriser thread "
                 "was still signalling it (%u so far)\n",
                 name, n);
    if (n == 1) {
      void* frames[32];
      backtrace_symbols_fd(frames, backtrace(frames, 32), STDERR_FILENO);
    }
    break;
  }
  return next(cond);
}
