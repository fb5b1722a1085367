# headset-sim: plays a Unity application on the emulated headset (./run demo).
if(LUMO_FUZZ)
  return()
endif()
set(LUMO_SIM_DIR ${CMAKE_CURRENT_LIST_DIR}/headset-sim)
add_executable(headset-sim
  ${LUMO_SIM_DIR}/main.cpp
  ${LUMO_SIM_DIR}/HostApp.cpp
  ${LUMO_SIM_DIR}/FrameChart.cpp
  ${LUMO_SIM_DIR}/FrameStats.cpp
  ${LUMO_SIM_DIR}/PresentationWindow.cpp
  ${LUMO_SIM_DIR}/SimJvm.cpp
  ${LUMO_SIM_DIR}/SimLog.cpp
  ${LUMO_SIM_DIR}/SimRenderer.cpp
  ${LUMO_SIM_DIR}/SwapCounter.cpp
  ${LUMO_SIM_DIR}/SanitizerDefaults.cpp)
target_compile_options(headset-sim PRIVATE ${LUMO_WARNINGS})
target_include_directories(headset-sim PRIVATE
  ${LUMO_SIM_DIR} ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/src/main/cpp ${JNI_INCLUDE_DIRS} ${LOG_INCLUDE_DIR} ${STB_INCLUDE_DIR})
# The Java classes are the host's, compiled by the build (test/CMakeLists.txt
# does it when tests are built; otherwise this file does the same).
set(LUMO_SIM_CLASSES ${CMAKE_BINARY_DIR}/java-classes/full)
if(NOT TARGET lumo_java_classes)
  find_package(Java 17 REQUIRED COMPONENTS Development)
  file(GLOB_RECURSE LUMO_SIM_JAVA_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/test/java/*.java)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/java-classes/sim-stamp
    COMMAND ${Java_JAVAC_EXECUTABLE} -encoding UTF-8 -d ${LUMO_SIM_CLASSES} ${LUMO_SIM_JAVA_SOURCES}
    COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/java-classes/sim-stamp
    DEPENDS ${LUMO_SIM_JAVA_SOURCES}
    COMMENT "Compiling the host's Java classes for the headset simulator")
  add_custom_target(lumo_java_classes ALL DEPENDS ${CMAKE_BINARY_DIR}/java-classes/sim-stamp)
endif()
add_dependencies(headset-sim lumo_java_classes)
target_compile_definitions(headset-sim PRIVATE
  LUMO_SIM_PLUGIN_PATH="$<TARGET_FILE:LumoMRCTool>" LUMO_SIM_JAVA_CLASSES="${LUMO_SIM_CLASSES}")
# The plugin is linked (so its exports bind at start) and loaded again by the
# VM's System.load, which finds the same mapping and runs JNI_OnLoad.
target_link_libraries(headset-sim PRIVATE
  LumoMRCTool LumoHostDevice LumoXRCore ${JAVA_JVM_LIBRARY} ${LOG_LIB}
  PkgConfig::EGL PkgConfig::GLES PkgConfig::X11 PkgConfig::JSONCPP Threads::Threads ${CMAKE_DL_LIBS})
# Exports the simulator's eglSwapBuffers (its frame counter) so that the
# plugin's calls bind to it, and its sanitizer settings so that the runtime
# finds them; nothing else is exported (hidden by default).
set_target_properties(headset-sim PROPERTIES ENABLE_EXPORTS ON)
