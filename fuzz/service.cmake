# MrcServiceProcessor as the server runs it: whatever bytes a peer sends.
add_executable(fuzz_mrc_processor ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_mrc_processor.cpp)
target_compile_options(fuzz_mrc_processor PRIVATE ${LUMO_WARNINGS})
target_compile_definitions(fuzz_mrc_processor PRIVATE
  LUMO_UBSAN_SUPPRESSIONS="${CMAKE_CURRENT_SOURCE_DIR}/ubsan-thrift.supp")
target_link_libraries(fuzz_mrc_processor PRIVATE LumoMRCToolStatic)
target_link_options(fuzz_mrc_processor PRIVATE -fsanitize=fuzzer)
