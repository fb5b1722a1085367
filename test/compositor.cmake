# The compositor: EGL core, combine shaders, presentation imager. Pixel tests
# read the presentation window back from Xvfb; llvmpipe under ThreadSanitizer
# is slow, hence the generous time-outs.
lumo_add_test(compositor_layout_test SOURCES compositor_layout_test.cpp TIMEOUT 300 LABELS pixels)
lumo_add_test(compositor_lifecycle_test SOURCES compositor_lifecycle_test.cpp TIMEOUT 300 LABELS pixels)
lumo_add_test(compositor_exit_test SOURCES compositor_exit_test.cpp TIMEOUT 300 LABELS pixels)
lumo_add_test(compositor_stop_test SOURCES compositor_stop_test.cpp STATIC TIMEOUT 600 LABELS pixels)
lumo_add_test(eglcore_attributes_test SOURCES eglcore_attributes_test.cpp STATIC TIMEOUT 300 LABELS pixels)
lumo_add_test(combine_shader_test SOURCES combine_shader_test.cpp STATIC LABELS pixels)
lumo_add_test(test_texture_loading_test SOURCES test_texture_loading_test.cpp STATIC LABELS pixels)
