# mrc-companion: the companion device's side of the MRC service, from a shell,
# and its calibration page for a browser (studio).
if(LUMO_FUZZ)
  return()
endif()
find_package(CLI11 CONFIG REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

# The page files and the default profile, built into the program.
set(LUMO_STUDIO_DIR ${CMAKE_CURRENT_LIST_DIR}/mrc-companion/studio)
set(LUMO_STUDIO_FILES index.html studio.css studio.js favicon.svg headset-sim.profile.json)
list(TRANSFORM LUMO_STUDIO_FILES PREPEND ${LUMO_STUDIO_DIR}/ OUTPUT_VARIABLE LUMO_STUDIO_PATHS)
set(LUMO_STUDIO_ASSETS ${CMAKE_CURRENT_BINARY_DIR}/StudioAssets.cpp)
string(REPLACE ";" "," LUMO_STUDIO_FILE_LIST "${LUMO_STUDIO_FILES}")
add_custom_command(
  OUTPUT ${LUMO_STUDIO_ASSETS}
  COMMAND ${CMAKE_COMMAND} -DOUT=${LUMO_STUDIO_ASSETS} -DDIR=${LUMO_STUDIO_DIR} -DFILES=${LUMO_STUDIO_FILE_LIST}
    -P ${CMAKE_CURRENT_LIST_DIR}/mrc-companion/embed.cmake
  DEPENDS ${LUMO_STUDIO_PATHS} ${CMAKE_CURRENT_LIST_DIR}/mrc-companion/embed.cmake
  COMMENT "Building the studio's page into mrc-companion")

add_executable(mrc-companion
  ${CMAKE_CURRENT_LIST_DIR}/mrc-companion/main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mrc-companion/CompanionClient.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mrc-companion/HeadsetLink.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mrc-companion/Studio.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mrc-companion/StudioProfile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mrc-companion/StudioServer.cpp
  ${LUMO_STUDIO_ASSETS})
target_compile_options(mrc-companion PRIVATE ${LUMO_WARNINGS})
target_compile_definitions(mrc-companion PRIVATE LUMO_VERSION="${PROJECT_VERSION}")
pkg_check_modules(SPNG REQUIRED IMPORTED_TARGET spng)
# MrcWireSizes.h: the sizes it shares with the library.
target_include_directories(mrc-companion PRIVATE ${CMAKE_CURRENT_LIST_DIR}/mrc-companion ${STB_INCLUDE_DIR}
  ${CMAKE_SOURCE_DIR}/src/main/cpp)
target_link_libraries(mrc-companion PRIVATE
  LumoRpcStubs PkgConfig::SPNG ZLIB::ZLIB PkgConfig::THRIFT PkgConfig::JSONCPP PkgConfig::HTTPLIB CLI11::CLI11 Threads::Threads)
