# The render loop's frame rate and CPU time per frame at 720 x 1280 (Xvfb +
# llvmpipe): the library's objects, the harness's X window, the tests' render thread.
if(TARGET lumo_test_support)
  add_executable(bench_compositor ${CMAKE_CURRENT_SOURCE_DIR}/bench_compositor.cpp)
  target_compile_options(bench_compositor PRIVATE ${LUMO_WARNINGS})
  target_link_libraries(bench_compositor PRIVATE LumoMRCToolStatic lumo_test_support benchmark::benchmark)
endif()
# Render event 1's cost on the engine's thread with two 720 x 1280 cameras.
if(TARGET lumo_test_support)
  add_executable(bench_frame_event ${CMAKE_CURRENT_SOURCE_DIR}/bench_frame_event.cpp)
  target_compile_options(bench_frame_event PRIVATE ${LUMO_WARNINGS})
  target_link_libraries(bench_frame_event PRIVATE LumoMRCToolStatic lumo_test_support benchmark::benchmark)
endif()
