# Installs the engine as a library: the three layer archives, the public headers under
# include/zorva/ (layer folders kept), a CMake package exporting zorva::zorva, and zorva.pc.
#
# The headers include each other as "support/errors.h", so a host needs include/zorva on its
# include path; include/ is there as well so that <zorva/zorva.h> works.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ZORVA_INSTALL_INCLUDE_DIR include)
set(ZORVA_INSTALL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zorva)
set(ZORVA_INSTALL_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# zorva_support already carries include/zorva for installed use; every layer reaches it.
target_include_directories(zorva_support PUBLIC
  $<INSTALL_INTERFACE:${ZORVA_INSTALL_INCLUDE_DIR}>)
# The headers need C++20; a host that links zorva::zorva gets it without asking.
target_compile_features(zorva INTERFACE cxx_std_20)

# Headers are globbed at configure time, so a new header is installed without edits here.
foreach(layer support dbf4 dbflow dbindex)
  file(GLOB layer_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${layer}/*.h)
  install(FILES ${layer_headers} DESTINATION ${ZORVA_INSTALL_INCLUDE_DIR}/zorva/${layer})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/zorva.h DESTINATION ${ZORVA_INSTALL_INCLUDE_DIR}/zorva)

install(TARGETS zorva_support zorva_dbf4 zorva_dbflow zorva_dbindex zorva
  EXPORT zorvaTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

install(EXPORT zorvaTargets
  FILE zorvaTargets.cmake
  NAMESPACE zorva::
  DESTINATION ${ZORVA_INSTALL_CMAKE_DIR})

configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/zorvaConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zorvaConfig.cmake
  INSTALL_DESTINATION ${ZORVA_INSTALL_CMAKE_DIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/zorvaConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/zorvaConfig.cmake
  ${PROJECT_BINARY_DIR}/zorvaConfigVersion.cmake
  DESTINATION ${ZORVA_INSTALL_CMAKE_DIR})

# zorva.pc finds the prefix from its own place (${pcfiledir}), so the tree can be installed
# with `cmake --install --prefix ...` anywhere and moved afterwards.
if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR})
  message(FATAL_ERROR "zorva.pc needs a CMAKE_INSTALL_LIBDIR relative to the prefix")
endif()
set(ZORVA_PC_PREFIX "\${pcfiledir}")
string(REPLACE "/" ";" pkgconfig_dir_parts ${ZORVA_INSTALL_PKGCONFIG_DIR})
foreach(part IN LISTS pkgconfig_dir_parts)
  if(NOT part STREQUAL "" AND NOT part STREQUAL ".")
    string(APPEND ZORVA_PC_PREFIX "/..")
  endif()
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/zorva.pc.in ${PROJECT_BINARY_DIR}/zorva.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zorva.pc DESTINATION ${ZORVA_INSTALL_PKGCONFIG_DIR})
