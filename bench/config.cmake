# Configuration saves on the real disk (a temporary folder under TMPDIR or
# /tmp): the whole Save call and UpdatePosOffset on the calling thread.
add_executable(bench_config_save ${CMAKE_CURRENT_SOURCE_DIR}/bench_config_save.cpp)
target_compile_options(bench_config_save PRIVATE ${LUMO_WARNINGS})
target_link_libraries(bench_config_save PRIVATE LumoMRCToolStatic lumo_harness benchmark::benchmark)
