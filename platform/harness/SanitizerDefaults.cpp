// The sanitizers' settings for every host program (tests, headset-sim), built
// into the program so that ctest, a debugger or a plain run all get them (the
// environment's *SAN_OPTIONS still override them flag by flag). Harmless in
// builds without sanitizers. `./run sanitize` exports the same suppressions
// for the programs that tests start.
//
// The programs host a Java VM: HotSpot handles SIGSEGV itself; what the VM
// allocates for itself is not ours to check for leaks (lsan.supp), what the
// library allocates is. Neither the VM nor Mesa is instrumented, so their own
// synchronisation is invisible to TSan (tsan.supp).

#include <stdlib.h>

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
namespace {
// Under the sanitizers llvmpipe rasterises on the calling threads, with no
// threads of its own. Under TSan, with them, its one finding in Mesa is
// Mesa's own (a context frees a fence that a rasteriser thread is still
// signalling), and hiding it took suppressing every report with a frame in
// Mesa, the library's races through it too. Under ASan, LeakSanitizer stops
// every thread at exit to scan them, and its tracer once crashed there with
// llvmpipe's threads still running. Before main, so before any EGL display
// is made.
__attribute__((constructor)) void RasteriseOnTheCallingThreads() { setenv("LP_NUM_THREADS", "0", 0); }
}  // namespace
#endif

extern "C" {

__attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "handle_segv=0:allow_user_segv_handler=1:detect_leaks=1";
}

__attribute__((visibility("default"), used)) const char* __lsan_default_options() {
  return "suppressions=" LUMO_LSAN_SUPPRESSIONS;
}

__attribute__((visibility("default"), used)) const char* __ubsan_default_options() {
  return "print_stacktrace=1:halt_on_error=1";
}

__attribute__((visibility("default"), used)) const char* __tsan_default_options() {
  return "suppressions=" LUMO_TSAN_SUPPRESSIONS ":halt_on_error=1:second_deadlock_stack=1";
}
}
