# The studio's page in a real browser: Debian's chromium (headless) driven by
# python3-selenium through chromium-driver, against headset-sim and
# mrc-companion studio. One process for the whole file: it starts the headset,
# the studio and the browser once.
add_test(NAME studio_browser_test
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/studio_browser_test.py --build ${CMAKE_BINARY_DIR})
set_tests_properties(studio_browser_test PROPERTIES TIMEOUT 300 LABELS "demo;browser")
