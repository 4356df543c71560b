# CMake generated Testfile for 
# Source directory: /work/wt-interop/tests
# Build directory: /work/wt-interop/build-rel/tests
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/wt-interop/build-rel/tests/zorva_support_tests[1]_include.cmake")
include("/work/wt-interop/build-rel/tests/zorva_dbf4_tests[1]_include.cmake")
include("/work/wt-interop/build-rel/tests/zorva_interop_tests[1]_include.cmake")
include("/work/wt-interop/build-rel/tests/zorva_robust_tests[1]_include.cmake")
subdirs("demo")
