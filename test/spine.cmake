lumo_add_test(java_bridge_test SOURCES java_bridge_test.cpp LABELS jvm)
