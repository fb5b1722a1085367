# Camera calibration: pose conversion, picture offset and its save, screen and
# texture sizes, recenter monitoring, capture permission and capture-info relay.
lumo_add_test(camera_pose_test SOURCES camera_pose_test.cpp STATIC LABELS unit)
lumo_add_test(pos_offset_test SOURCES pos_offset_test.cpp STATIC LABELS unit)
lumo_add_test(render_size_test SOURCES render_size_test.cpp LABELS unit)
lumo_add_test(recenter_test SOURCES recenter_test.cpp LABELS unit)
lumo_add_test(capture_permission_test SOURCES capture_permission_test.cpp LABELS unit)
lumo_add_test(capture_info_relay_test SOURCES capture_info_relay_test.cpp LABELS jvm)
