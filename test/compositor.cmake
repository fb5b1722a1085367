# The compositor: EGL core, combine shaders, presentation imager. Pixel tests
# read the presentation window back from Xvfb; llvmpipe under ThreadSanitizer
# is slow, hence the generous time-outs.
lumo_add_test(compositor_layout_test SOURCES compositor_layout_test.cpp TIMEOUT 300 LABELS jvm pixels)
