# The plugin spine: entry and Java bridge, worker pool and main-thread queue,
# configuration store, exported symbols.
lumo_add_test(java_bridge_test SOURCES java_bridge_test.cpp LABELS jvm)
lumo_add_test(plugin_setup_test SOURCES plugin_setup_test.cpp LABELS jvm)
lumo_add_test(local_ip_test SOURCES local_ip_test.cpp LABELS jvm)
lumo_add_test(thread_pool_test SOURCES thread_pool_test.cpp STATIC LABELS unit)
# Started from raised engine threads, the library's threads schedule themselves.
lumo_add_test(thread_scheduling_test SOURCES thread_scheduling_test.cpp TIMEOUT 300 LABELS jvm pixels protocol)
# Where the configuration and the snapshot go on shared storage, scoped or not.
lumo_add_test(shared_storage_test SOURCES shared_storage_test.cpp TIMEOUT 300 LABELS jvm pixels)
lumo_add_test(main_thread_queue_test SOURCES main_thread_queue_test.cpp STATIC LABELS unit)
lumo_add_test(config_store_test SOURCES config_store_test.cpp STATIC LABELS unit)
lumo_add_test(per_frame_log_lines_test SOURCES per_frame_log_lines_test.cpp STATIC LABELS unit)
# The host that returns from main right after asking for saves.
add_executable(config_exit_child config_exit_child.cpp)
target_compile_options(config_exit_child PRIVATE ${LUMO_WARNINGS})
target_link_libraries(config_exit_child PRIVATE LumoMRCToolStatic lumo_sanitizer_defaults)
target_compile_definitions(config_store_test PRIVATE LUMO_CONFIG_EXIT_CHILD="$<TARGET_FILE:config_exit_child>")
add_dependencies(config_store_test config_exit_child)
lumo_add_test(exported_symbols_test SOURCES exported_symbols_test.cpp LABELS unit)
lumo_add_test(gl_context_smoke_test SOURCES gl_context_smoke_test.cpp LABELS pixels)
# The same lines built with -ffast-math, as device builds often are: the float
# formatting must not rely on strict floating point. Linked to the shared
# library, so that the formatting inlined here is this build's own.
lumo_add_test(per_frame_log_lines_fast_math_test SOURCES per_frame_log_lines_test.cpp PREFIX FastMath. LABELS unit)
target_compile_options(per_frame_log_lines_fast_math_test PRIVATE -ffast-math)
