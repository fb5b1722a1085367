# The compositor: EGL core, combine shaders, presentation imager. Pixel tests
# read the presentation window back from Xvfb; llvmpipe under ThreadSanitizer
# is slow, hence the generous time-outs.
lumo_add_test(compositor_layout_test SOURCES compositor_layout_test.cpp TIMEOUT 300 LABELS pixels)
lumo_add_test(compositor_lifecycle_test SOURCES compositor_lifecycle_test.cpp TIMEOUT 300 LABELS pixels)
lumo_add_test(compositor_exit_test SOURCES compositor_exit_test.cpp TIMEOUT 300 LABELS pixels)
lumo_add_test(compositor_stop_test SOURCES compositor_stop_test.cpp STATIC TIMEOUT 600 LABELS pixels)
lumo_add_test(compositor_stuck_exit_test SOURCES compositor_stuck_exit_test.cpp STATIC TIMEOUT 300 LABELS pixels)
lumo_add_test(compositor_frame_event_test SOURCES compositor_frame_event_test.cpp STATIC TIMEOUT 300 LABELS pixels)
lumo_add_test(eglcore_attributes_test SOURCES eglcore_attributes_test.cpp STATIC TIMEOUT 300 LABELS pixels)
lumo_add_test(combine_shader_test SOURCES combine_shader_test.cpp STATIC LABELS pixels)
lumo_add_test(test_texture_loading_test SOURCES test_texture_loading_test.cpp STATIC LABELS pixels)

# ./run's usage contract: an unknown command prints the help to stderr and
# exits 2; `./run help` prints it to stdout and exits 0.
add_test(NAME RunScript.UsageOnUnknownCommand COMMAND sh -c [[
run=$0
err=$("$run" nosuchcommand 2>&1 >/dev/null); status=$?
[ "$status" -eq 2 ] || { echo "nosuchcommand: exit $status, want 2"; exit 1; }
case $err in *"unknown command: nosuchcommand"*"./run test"*) ;; *) echo "nosuchcommand: stderr: $err"; exit 1;; esac
out=$("$run" nosuchcommand 2>/dev/null)
[ -z "$out" ] || { echo "nosuchcommand: stdout: $out"; exit 1; }
out=$("$run" help 2>/dev/null); status=$?
[ "$status" -eq 0 ] || { echo "help: exit $status, want 0"; exit 1; }
case $out in *"./run test"*) ;; *) echo "help: stdout: $out"; exit 1;; esac
err=$("$run" help 2>&1 >/dev/null)
[ -z "$err" ] || { echo "help: stderr: $err"; exit 1; }
]] ${CMAKE_SOURCE_DIR}/run)
set_tests_properties(RunScript.UsageOnUnknownCommand PROPERTIES LABELS unit TIMEOUT 30)
