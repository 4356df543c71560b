# Additional clean files
cmake_minimum_required(VERSION 3.16)

if("${CONFIG}" STREQUAL "" OR "${CONFIG}" STREQUAL "Release")
  file(REMOVE_RECURSE
  "demo/CMakeFiles/zorva_demo_form_autogen.dir/AutogenUsed.txt"
  "demo/CMakeFiles/zorva_demo_form_autogen.dir/ParseCache.txt"
  "demo/zorva_demo_form_autogen"
  "tests/demo/CMakeFiles/zorva_demo_window_test_autogen.dir/AutogenUsed.txt"
  "tests/demo/CMakeFiles/zorva_demo_window_test_autogen.dir/ParseCache.txt"
  "tests/demo/zorva_demo_window_test_autogen"
  )
endif()
