# CMake generated Testfile for 
# Source directory: /work/wt-interop/tests/demo
# Build directory: /work/wt-interop/build-rel/tests/demo
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt-interop/build-rel/tests/demo/zorva_demo_tests[1]_include.cmake")
add_test([=[demo.window]=] "/work/wt-interop/build-rel/tests/demo/zorva_demo_window_test")
set_tests_properties([=[demo.window]=] PROPERTIES  ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LSAN_OPTIONS=suppressions=/work/wt-interop/tests/demo/lsan_suppressions.txt" TIMEOUT "900" _BACKTRACE_TRIPLES "/work/wt-interop/tests/demo/CMakeLists.txt;22;add_test;/work/wt-interop/tests/demo/CMakeLists.txt;0;")
