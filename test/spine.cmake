# The plugin spine: entry and Java bridge, worker pool and main-thread queue,
# configuration store, exported symbols.
lumo_add_test(java_bridge_test SOURCES java_bridge_test.cpp LABELS jvm)
lumo_add_test(plugin_setup_test SOURCES plugin_setup_test.cpp LABELS jvm)
lumo_add_test(local_ip_test SOURCES local_ip_test.cpp LABELS jvm)
lumo_add_test(thread_pool_test SOURCES thread_pool_test.cpp STATIC LABELS unit)
lumo_add_test(main_thread_queue_test SOURCES main_thread_queue_test.cpp STATIC LABELS unit)
lumo_add_test(config_store_test SOURCES config_store_test.cpp STATIC LABELS unit)
lumo_add_test(per_frame_log_lines_test SOURCES per_frame_log_lines_test.cpp STATIC LABELS unit)
lumo_add_test(exported_symbols_test SOURCES exported_symbols_test.cpp LABELS unit)
lumo_add_test(gl_context_smoke_test SOURCES gl_context_smoke_test.cpp LABELS pixels)
