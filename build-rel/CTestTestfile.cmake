# CMake generated Testfile for 
# Source directory: /work/wt-interop
# Build directory: /work/wt-interop/build-rel
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
subdirs("demo")
subdirs("tools")
subdirs("tests")
subdirs("bench")
