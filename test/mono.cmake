# The Unity package's C# under Debian's Mono: the bindings compiled as their
# own assembly (as the package's assembly definition makes them), the test
# program that drives the real library through them, and a compile check of
# the sample against a stand-in of the UnityEngine types it uses.

find_program(LUMO_MCS mcs REQUIRED)
find_program(LUMO_MONO mono REQUIRED)

set(LUMO_UNITY_DIR ${CMAKE_SOURCE_DIR}/unity)
set(LUMO_MONO_OUT ${CMAKE_BINARY_DIR}/mono)
set(LUMO_MCS_FLAGS -nologo -warnaserror+ -warn:4 -debug)
file(GLOB LUMO_UNITY_RUNTIME CONFIGURE_DEPENDS ${LUMO_UNITY_DIR}/Runtime/*.cs)
file(GLOB LUMO_UNITY_SAMPLES CONFIGURE_DEPENDS ${LUMO_UNITY_DIR}/Samples~/*/*.cs)
set(LUMO_MONO_TEST_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/mono/MonoBindingsTest.cs
  ${CMAKE_CURRENT_SOURCE_DIR}/mono/TestSupport.cs)
set(LUMO_UNITY_STAND_IN ${CMAKE_CURRENT_SOURCE_DIR}/mono/UnityEngineStandIn.cs)

add_custom_command(
  OUTPUT ${LUMO_MONO_OUT}/Lumo.MRCTool.dll ${LUMO_MONO_OUT}/MonoBindingsTest.exe
  COMMAND ${CMAKE_COMMAND} -E make_directory ${LUMO_MONO_OUT}
  COMMAND ${LUMO_MCS} ${LUMO_MCS_FLAGS} -target:library -out:${LUMO_MONO_OUT}/Lumo.MRCTool.dll ${LUMO_UNITY_RUNTIME}
  COMMAND ${LUMO_MCS} ${LUMO_MCS_FLAGS} -r:${LUMO_MONO_OUT}/Lumo.MRCTool.dll -r:System.Core.dll -r:System.Xml.dll
    -out:${LUMO_MONO_OUT}/MonoBindingsTest.exe ${LUMO_MONO_TEST_SOURCES}
  DEPENDS ${LUMO_UNITY_RUNTIME} ${LUMO_MONO_TEST_SOURCES}
  COMMENT "Compiling the C# bindings and their Mono test")
add_custom_target(lumo_mono_tests ALL DEPENDS ${LUMO_MONO_OUT}/MonoBindingsTest.exe)

# What a C++ host gets from GetCameraPose: the test's reference for its bits.
add_executable(mono_pose_reference ${CMAKE_CURRENT_SOURCE_DIR}/mono/pose_reference.cpp)
target_compile_options(mono_pose_reference PRIVATE ${LUMO_WARNINGS})
target_link_libraries(mono_pose_reference PRIVATE LumoMRCToolStatic lumo_sanitizer_defaults)
# The log capture and a render-event caller, native so that the library's own
# threads never run managed code.
add_library(LumoMonoHelpers SHARED ${CMAKE_CURRENT_SOURCE_DIR}/mono/mono_helpers.c)
target_compile_options(LumoMonoHelpers PRIVATE ${LUMO_WARNINGS})
target_include_directories(LumoMonoHelpers PRIVATE ${LOG_INCLUDE_DIR})
target_link_libraries(LumoMonoHelpers PRIVATE ${LOG_LIB})
add_dependencies(lumo_mono_tests mono_pose_reference LumoMonoHelpers lumo_gen_py)

add_test(NAME mono_bindings
  COMMAND ${LUMO_MONO} --debug ${LUMO_MONO_OUT}/MonoBindingsTest.exe
    --source ${CMAKE_SOURCE_DIR} --build ${CMAKE_BINARY_DIR} --version ${PROJECT_VERSION}
    --pose-reference $<TARGET_FILE:mono_pose_reference>)
set(LUMO_MONO_ENV "LD_LIBRARY_PATH=${CMAKE_LIBRARY_OUTPUT_DIRECTORY}:${LUMO_LIBLOG_DIR}")
set(LUMO_MONO_LABELS mono)
if(LUMO_SANITIZE STREQUAL "address" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # The runtime is not instrumented: the sanitizers' runtimes come first, and
  # Mono keeps its own SIGSEGV handler. Mono's allocations at exit are not the
  # library's leaks (those the C++ tests find), so leak checking is off here.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
    OUTPUT_VARIABLE LUMO_ASAN_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libubsan.so
    OUTPUT_VARIABLE LUMO_UBSAN_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
  list(APPEND LUMO_MONO_ENV "LD_PRELOAD=${LUMO_ASAN_RUNTIME} ${LUMO_UBSAN_RUNTIME}"
    "ASAN_OPTIONS=handle_segv=0:allow_user_segv_handler=1:detect_leaks=0")
elseif(NOT LUMO_SANITIZE STREQUAL "")
  list(APPEND LUMO_MONO_LABELS no-sanitize)
endif()
set_tests_properties(mono_bindings PROPERTIES LABELS "${LUMO_MONO_LABELS}" TIMEOUT 180
  ENVIRONMENT "${LUMO_MONO_ENV}" FAIL_REGULAR_EXPRESSION "[1-9][0-9]* failed")

# The package and its sample as Unity compiles them (its defines, the engine's
# AOT attribute and Debug), against the UnityEngine stand-in: a renamed export
# or a changed signature fails here.
add_test(NAME mono_sample_compiles
  COMMAND ${LUMO_MCS} ${LUMO_MCS_FLAGS} -define:UNITY_5_3_OR_NEWER -define:UNITY_ANDROID -target:library
    -out:${LUMO_MONO_OUT}/SampleCompileCheck.dll ${LUMO_UNITY_RUNTIME} ${LUMO_UNITY_STAND_IN} ${LUMO_UNITY_SAMPLES})
set_tests_properties(mono_sample_compiles PROPERTIES LABELS "mono" TIMEOUT 120)
if(CMAKE_CROSSCOMPILING)
  # The compiler runs on the build machine's Mono, whose native helpers the
  # target's configuration (MONO_CONFIG of the test run) does not name.
  set_tests_properties(mono_sample_compiles PROPERTIES ENVIRONMENT "MONO_CONFIG=/etc/mono/config")
endif()
