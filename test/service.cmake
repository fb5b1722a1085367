# Remote calibration service: the MrcService over real loopback sockets with
# the Python peer (Debian's python3-thrift, stubs generated from the same
# definition), snapshots read back from real textures, hostile input, and a
# companion that vanishes from a network namespace of the test's own.

set(LUMO_GEN_PY ${CMAKE_BINARY_DIR}/gen-py)
add_custom_command(
  OUTPUT ${LUMO_GEN_PY}/mrcservice/MrcService.py
  COMMAND ${CMAKE_COMMAND} -E make_directory ${LUMO_GEN_PY}
  COMMAND ${THRIFT_COMPILER} --gen py -out ${LUMO_GEN_PY} ${LUMO_RPC_IDL}
  DEPENDS ${LUMO_RPC_IDL}
  COMMENT "Generating the Python peer's MrcService stubs")
add_custom_target(lumo_gen_py ALL DEPENDS ${LUMO_GEN_PY}/mrcservice/MrcService.py)

function(lumo_add_service_test name)
  lumo_add_test(${name} SOURCES ${name}.cpp STATIC ${ARGN})
  add_dependencies(${name} lumo_gen_py)
endfunction()

lumo_add_service_test(service_protocol_test LABELS protocol)
lumo_add_service_test(service_start_test LABELS protocol)
lumo_add_service_test(service_hostile_input_test LABELS protocol TIMEOUT 300)
lumo_add_service_test(snapshot_test LABELS pixels protocol)
# The encoder the library used before, as the reference for its bytes.
target_sources(snapshot_test PRIVATE ${CMAKE_SOURCE_DIR}/bench/png_encoders_libdeflate.cpp)
target_include_directories(snapshot_test PRIVATE ${CMAKE_SOURCE_DIR}/bench)
# libspng decodes what the library encodes: another library than its own.
pkg_check_modules(SPNG REQUIRED IMPORTED_TARGET spng)
target_link_libraries(snapshot_test PRIVATE PkgConfig::SPNG PkgConfig::LIBDEFLATE ZLIB::ZLIB)
# Waits for TCP keepalive to give up on a peer that vanished (about 25 s).
lumo_add_service_test(service_vanished_peer_test LABELS protocol netns slow TIMEOUT 300)
# Several companions at once: a command flood, peers served side by side.
lumo_add_service_test(service_many_peers_test LABELS protocol)
# Peers that hold connections; waits for the idle and request time-outs.
lumo_add_service_test(service_held_connections_test LABELS protocol slow TIMEOUT 300)
# Devices sharing the service: connection slots and the command bound per
# address, commands of companions that gave up, replies not taken.
lumo_add_service_test(service_fair_share_test LABELS protocol)
# A normal exit with companions still sending.
lumo_add_service_test(service_exit_test LABELS protocol)
