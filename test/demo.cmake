# The main job: `./run demo` end to end, and its companion tool (command line
# and studio) against a server of the test's own.
# (tools/ is added after test/; target names resolve at generation time.)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
lumo_add_test(mrc_companion_cli_test SOURCES mrc_companion_cli_test.cpp STATIC LABELS demo)
lumo_add_test(mrc_companion_studio_test SOURCES mrc_companion_studio_test.cpp STATIC LABELS demo
  LIBS PkgConfig::HTTPLIB PkgConfig::JSONCPP)
foreach(t mrc_companion_cli_test mrc_companion_studio_test)
  target_compile_definitions(${t} PRIVATE LUMO_COMPANION_PATH="$<TARGET_FILE:mrc-companion>"
    LUMO_VERSION="${PROJECT_VERSION}")
  target_include_directories(${t} PRIVATE ${STB_INCLUDE_DIR})
  add_dependencies(${t} mrc-companion)
endforeach()

# Runs tools/demo.sh for a few seconds into a folder of its own: the headset
# simulator (JVM, plugin, compositor on the Xvfb of the test run, service) and
# mrc-companion's calibration round trip.
lumo_add_test(demo_end_to_end_test SOURCES demo_end_to_end_test.cpp ${LUMO_TEST_SUPPORT}/DecodedVideo.cpp
  TIMEOUT 600 LABELS demo
  LIBS PkgConfig::JSONCPP PkgConfig::LIBAV)
target_include_directories(demo_end_to_end_test PRIVATE ${STB_INCLUDE_DIR})
add_dependencies(demo_end_to_end_test headset-sim mrc-companion)

# headset-sim's recording on a GL context of the test's own, decoded back.
lumo_add_test(capture_recorder_test SOURCES capture_recorder_test.cpp ${CMAKE_SOURCE_DIR}/tools/headset-sim/CaptureRecorder.cpp
  ${LUMO_TEST_SUPPORT}/DecodedVideo.cpp STATIC LABELS demo LIBS PkgConfig::LIBAV)
target_include_directories(capture_recorder_test PRIVATE ${CMAKE_SOURCE_DIR}/tools/headset-sim)

# headset-sim's frame-time bookkeeping.
lumo_add_test(frame_stats_test SOURCES frame_stats_test.cpp ${CMAKE_SOURCE_DIR}/tools/headset-sim/FrameStats.cpp
  STATIC LABELS demo)
target_include_directories(frame_stats_test PRIVATE ${CMAKE_SOURCE_DIR}/tools/headset-sim)

# headset-sim's frame-time chart (Cairo) and its bounded plugin log.
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo)
lumo_add_test(frame_chart_test SOURCES frame_chart_test.cpp ${CMAKE_SOURCE_DIR}/tools/headset-sim/FrameChart.cpp
  ${CMAKE_SOURCE_DIR}/tools/headset-sim/FrameStats.cpp STATIC LABELS demo LIBS PkgConfig::CAIRO)
lumo_add_test(sim_log_test SOURCES sim_log_test.cpp ${CMAKE_SOURCE_DIR}/tools/headset-sim/SimLog.cpp STATIC
  LABELS demo)
foreach(t frame_chart_test sim_log_test)
  target_include_directories(${t} PRIVATE ${CMAKE_SOURCE_DIR}/tools/headset-sim)
endforeach()

# The demo's headsets each map a window at the same place on the test run's
# display and read it back at the end: one at a time, so that none reads
# back a window another one covered.
set(demo_lock_script ${CMAKE_CURRENT_BINARY_DIR}/demo_end_to_end_test_lock.cmake)
file(WRITE ${demo_lock_script}
  "foreach(lumo_test IN LISTS demo_end_to_end_test_TESTS)\n"
  "  set_tests_properties(\"\${lumo_test}\" PROPERTIES RESOURCE_LOCK demo-display)\n"
  "endforeach()\n")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${demo_lock_script})

# The C# engine side runs Mono, which ThreadSanitizer cannot host (as for
# mono_bindings); under AddressSanitizer the headset's own runtime comes first.
if(LUMO_SANITIZE STREQUAL "thread")
  set(demo_csharp_script ${CMAKE_CURRENT_BINARY_DIR}/demo_csharp_labels.cmake)
  file(WRITE ${demo_csharp_script}
    "set_tests_properties(Demo.CSharpEngineSideLeavesWhatTheCppSideLeaves\n"
    "  Headset.CSharpSideDropsCommandsWithValuesThatAreNotFinite PROPERTIES LABELS \"demo;no-sanitize\")\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${demo_csharp_script})
endif()
