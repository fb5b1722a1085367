# The snapshot (read-back, the PNG encoders compared, TakeScreenShot) and the
# service's round trips over loopback.
add_executable(bench_service
  ${CMAKE_CURRENT_SOURCE_DIR}/service_bench.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/png_encoders.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/png_encoders_libdeflate.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/png_encoders_spng.cpp)
pkg_check_modules(SPNG REQUIRED IMPORTED_TARGET spng)
target_compile_options(bench_service PRIVATE ${LUMO_WARNINGS})
# The raw request bytes it shares with the service tests.
target_include_directories(bench_service PRIVATE ${CMAKE_SOURCE_DIR}/test/support)
target_link_libraries(bench_service PRIVATE LumoMRCToolStatic lumo_harness PkgConfig::SPNG PkgConfig::LIBDEFLATE benchmark::benchmark)
