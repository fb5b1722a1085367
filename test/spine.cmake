lumo_add_test(java_bridge_test SOURCES java_bridge_test.cpp LABELS jvm)
lumo_add_test(gl_context_smoke_test SOURCES gl_context_smoke_test.cpp LABELS pixels)
