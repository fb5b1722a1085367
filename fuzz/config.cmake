# LumoConfig's load path: whatever bytes the configuration file holds.
add_executable(fuzz_config_load ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_config_load.cpp)
target_compile_options(fuzz_config_load PRIVATE ${LUMO_WARNINGS})
target_link_libraries(fuzz_config_load PRIVATE LumoMRCToolStatic)
target_link_options(fuzz_config_load PRIVATE -fsanitize=fuzzer)
