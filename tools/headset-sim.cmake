# headset-sim: plays a Unity application on the emulated headset (./run demo).
if(LUMO_FUZZ)
  return()
endif()
set(LUMO_SIM_DIR ${CMAKE_CURRENT_LIST_DIR}/headset-sim)
# The frame-time chart is drawn with Cairo.
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo)

# --csharp: the engine side in C#, EngineScript.cs compiled with the Unity
# package's bindings into one assembly that headset-sim's embedded Mono loads.
pkg_check_modules(MONO REQUIRED IMPORTED_TARGET mono-2)
find_program(LUMO_MCS mcs REQUIRED)
file(GLOB LUMO_SIM_BINDINGS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/unity/Runtime/*.cs)
set(LUMO_SIM_ENGINE_DLL ${CMAKE_BINARY_DIR}/headset-sim/Lumo.HeadsetSim.dll)
add_custom_command(
  OUTPUT ${LUMO_SIM_ENGINE_DLL}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/headset-sim
  COMMAND ${LUMO_MCS} -nologo -warnaserror+ -warn:4 -debug -target:library -out:${LUMO_SIM_ENGINE_DLL}
    ${LUMO_SIM_BINDINGS} ${LUMO_SIM_DIR}/EngineScript.cs
  DEPENDS ${LUMO_SIM_BINDINGS} ${LUMO_SIM_DIR}/EngineScript.cs
  COMMENT "Compiling headset-sim's C# engine side with the package's bindings")
add_custom_target(headset-sim-csharp DEPENDS ${LUMO_SIM_ENGINE_DLL})
add_executable(headset-sim
  ${LUMO_SIM_DIR}/main.cpp
  ${LUMO_SIM_DIR}/CaptureRecorder.cpp
  ${LUMO_SIM_DIR}/HostApp.cpp
  ${LUMO_SIM_DIR}/EngineSide.cpp
  ${LUMO_SIM_DIR}/MonoEngineSide.cpp
  ${LUMO_SIM_DIR}/FrameChart.cpp
  ${LUMO_SIM_DIR}/FrameProbe.cpp
  ${LUMO_SIM_DIR}/FrameStats.cpp
  ${LUMO_SIM_DIR}/JavaThread.cpp
  ${LUMO_SIM_DIR}/PresentationTimes.cpp
  ${LUMO_SIM_DIR}/SimLog.cpp
  ${LUMO_SIM_DIR}/SimRenderer.cpp
  ${LUMO_SIM_DIR}/SwapCounter.cpp)
target_compile_options(headset-sim PRIVATE ${LUMO_WARNINGS})
target_include_directories(headset-sim PRIVATE
  ${LUMO_SIM_DIR} ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/src/main/cpp)
target_compile_definitions(headset-sim PRIVATE
  LUMO_SIM_PLUGIN_PATH="$<TARGET_FILE:LumoMRCTool>" LUMO_SIM_JAVA_CLASSES="${LUMO_JAVA_CLASSES}/full"
  LUMO_SIM_ENGINE_ASSEMBLY="${LUMO_SIM_ENGINE_DLL}")
# The plugin is linked (so its exports bind at start) and loaded again by the
# VM's System.load, which finds the same mapping and runs JNI_OnLoad.
# The host (VM, log hook, window, GL context) and its sanitizer settings are
# the harness's (platform/harness).
target_link_libraries(headset-sim PRIVATE
  LumoMRCTool lumo_harness lumo_sanitizer_defaults LumoXRCore PkgConfig::JSONCPP PkgConfig::MONO PkgConfig::CAIRO
  PkgConfig::LIBAV Threads::Threads
  ${CMAKE_DL_LIBS})
# Exports the simulator's eglSwapBuffers (its frame counter) and
# eglGetProcAddress (its recording eglPresentationTimeANDROID) so that the
# plugin's calls bind to them, and its sanitizer settings so that the runtime
# finds them; nothing else is exported (hidden by default).
set_target_properties(headset-sim PROPERTIES ENABLE_EXPORTS ON)
add_dependencies(headset-sim headset-sim-csharp)

# A preloaded probe that widens llvmpipe's fence race and reports it
# (tools/headset-sim/crash-loop.sh --fence-probe).
add_library(lumo-fence-race-probe MODULE ${LUMO_SIM_DIR}/FenceRaceProbe.cpp)
target_compile_options(lumo-fence-race-probe PRIVATE ${LUMO_WARNINGS})
target_link_libraries(lumo-fence-race-probe PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
set_target_properties(lumo-fence-race-probe PROPERTIES PREFIX "lib")
