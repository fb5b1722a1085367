// The sanitizers' settings for the headset simulator, built into it (the
// environment's *SAN_OPTIONS still override them); harmless without them.
// The simulator hosts a Java VM: HotSpot handles SIGSEGV itself, its own
// allocations are not ours to check for leaks (and it is never destroyed).
// Neither the VM nor Mesa (llvmpipe, its X11 presentation) is instrumented,
// so their own synchronisation is invisible to TSan.

extern "C" {

__attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "handle_segv=0:allow_user_segv_handler=1:detect_leaks=0";
}

__attribute__((visibility("default"), used)) const char* __ubsan_default_options() {
  return "print_stacktrace=1:halt_on_error=1";
}

__attribute__((visibility("default"), used)) const char* __tsan_default_options() {
  return "halt_on_error=1:second_deadlock_stack=1";
}

__attribute__((visibility("default"), used)) const char* __tsan_default_suppressions() {
  return "race:libjvm.so\ncalled_from_lib:libjvm.so\nrace:swrast_dri.so\nrace:libEGL_mesa.so\n";
}
}
