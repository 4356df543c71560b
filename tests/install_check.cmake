# Installs the build into a scratch prefix: zorva-dump comes with the library and runs from
# there. Run by ctest with -DBUILD_DIR=... -DPREFIX=...
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${errors}")
endif()
foreach(file bin/zorva-dump include/zorva/zorva.h include/zorva/dbindex/engine.h)
  if(NOT EXISTS ${PREFIX}/${file})
    message(FATAL_ERROR "missing from the install: ${file}")
  endif()
endforeach()
execute_process(COMMAND ${PREFIX}/bin/zorva-dump --version
  RESULT_VARIABLE status OUTPUT_VARIABLE output)
if(NOT status EQUAL 0 OR NOT output MATCHES "^zorva-dump ")
  message(FATAL_ERROR "installed zorva-dump --version: status ${status}, output '${output}'")
endif()
file(REMOVE_RECURSE ${PREFIX})
