# mrc-companion: the companion device's side of the MRC service, from a shell.
if(LUMO_FUZZ)
  return()
endif()
add_executable(mrc-companion
  ${CMAKE_CURRENT_LIST_DIR}/mrc-companion/main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mrc-companion/CompanionClient.cpp)
target_compile_options(mrc-companion PRIVATE ${LUMO_WARNINGS})
target_include_directories(mrc-companion PRIVATE ${CMAKE_CURRENT_LIST_DIR}/mrc-companion)
target_link_libraries(mrc-companion PRIVATE LumoRpcStubs PkgConfig::THRIFT)
