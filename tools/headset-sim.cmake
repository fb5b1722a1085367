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
  ${LUMO_SIM_DIR}/JavaThread.cpp
  ${LUMO_SIM_DIR}/SimLog.cpp
  ${LUMO_SIM_DIR}/SimRenderer.cpp
  ${LUMO_SIM_DIR}/SwapCounter.cpp)
target_compile_options(headset-sim PRIVATE ${LUMO_WARNINGS})
target_include_directories(headset-sim PRIVATE
  ${LUMO_SIM_DIR} ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/src/main/cpp)
target_compile_definitions(headset-sim PRIVATE
  LUMO_SIM_PLUGIN_PATH="$<TARGET_FILE:LumoMRCTool>" LUMO_SIM_JAVA_CLASSES="${LUMO_JAVA_CLASSES}/full")
# The plugin is linked (so its exports bind at start) and loaded again by the
# VM's System.load, which finds the same mapping and runs JNI_OnLoad.
# The host (VM, log hook, window, GL context) and its sanitizer settings are
# the harness's (platform/harness).
target_link_libraries(headset-sim PRIVATE
  LumoMRCTool lumo_harness lumo_sanitizer_defaults LumoXRCore PkgConfig::JSONCPP Threads::Threads ${CMAKE_DL_LIBS})
# Exports the simulator's eglSwapBuffers (its frame counter) so that the
# plugin's calls bind to it, and its sanitizer settings so that the runtime
# finds them; nothing else is exported (hidden by default).
set_target_properties(headset-sim PROPERTIES ENABLE_EXPORTS ON)
