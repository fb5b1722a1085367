# GetCameraPose per call, through the exports of the very library the host loads.
add_executable(bench_camera_pose ${CMAKE_CURRENT_SOURCE_DIR}/bench_camera_pose.cpp)
target_compile_options(bench_camera_pose PRIVATE ${LUMO_WARNINGS})
target_include_directories(bench_camera_pose PRIVATE
  $<TARGET_PROPERTY:LumoMRCToolObjects,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(bench_camera_pose PRIVATE LumoMRCTool lumo_harness LumoXRCore benchmark::benchmark)
