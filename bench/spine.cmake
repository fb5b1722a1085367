# The task queues' own costs: the per-frame drain, a main-thread round trip,
# a commit to an idle worker. Links the library's objects to reach its classes.
add_executable(bench_spine ${CMAKE_CURRENT_SOURCE_DIR}/bench_spine.cpp)
target_compile_options(bench_spine PRIVATE ${LUMO_WARNINGS})
target_link_libraries(bench_spine PRIVATE LumoMRCToolStatic lumo_harness benchmark::benchmark)
