# The snapshot (read-back and PNG encoding, stb_image_write's own deflate
# against libdeflate) and the service's round trips over loopback.
add_executable(bench_service
  ${CMAKE_CURRENT_SOURCE_DIR}/service_bench.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/png_encoders.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/png_encoders_libdeflate.cpp)
target_compile_options(bench_service PRIVATE ${LUMO_WARNINGS})
target_link_libraries(bench_service PRIVATE LumoMRCToolStatic benchmark::benchmark)
