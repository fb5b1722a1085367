# headset-sim's recording at 720 x 1280: read-back and encoding cost per frame
# (a pbuffer of the harness, libx264 through libavcodec).
if(TARGET lumo_test_support)
  add_executable(bench_capture ${CMAKE_CURRENT_SOURCE_DIR}/bench_capture.cpp
    ${CMAKE_SOURCE_DIR}/tools/headset-sim/CaptureRecorder.cpp)
  target_compile_options(bench_capture PRIVATE ${LUMO_WARNINGS})
  target_include_directories(bench_capture PRIVATE ${CMAKE_SOURCE_DIR}/tools/headset-sim)
  target_link_libraries(bench_capture PRIVATE lumo_test_support PkgConfig::LIBAV benchmark::benchmark)
endif()
