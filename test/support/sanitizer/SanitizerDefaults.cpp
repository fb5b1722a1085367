// The sanitizers' settings for every test program, built into the program so
// that ctest, a debugger or a plain run all get them (the environment's
// *SAN_OPTIONS still override them). Harmless in builds without sanitizers.
//
// HotSpot handles SIGSEGV itself (and runs with -Xrs in the test host); its own
// allocations are not ours to check for leaks, so a process that starts a VM
// turns the leak check off (lumo_test_skip_leak_check).

#include <atomic>

namespace {
std::atomic<bool> skipLeakCheck{false};
}

extern "C" {

__attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "handle_segv=0:allow_user_segv_handler=1:detect_leaks=1:detect_stack_use_after_return=0";
}

__attribute__((visibility("default"), used)) const char* __ubsan_default_options() {
  return "print_stacktrace=1:halt_on_error=1";
}

__attribute__((visibility("default"), used)) const char* __tsan_default_options() {
  return "suppressions=" LUMO_TSAN_SUPPRESSIONS ":halt_on_error=1:second_deadlock_stack=1";
}

__attribute__((visibility("default"), used)) int __lsan_is_turned_off() { return skipLeakCheck.load() ? 1 : 0; }

__attribute__((visibility("default"), used)) void lumo_test_skip_leak_check() { skipLeakCheck = true; }
}
