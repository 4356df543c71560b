# Installs the engine as a library: the three layer archives, the public headers under
# include/zorva/ (layer folders kept), a CMake package exporting zorva::zorva, and zorva.pc.
#
# The headers include each other as "support/errors.h", so a host needs include/zorva on its
# include path; include/ is there as well so that <zorva/zorva.h> works.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Everything below is the library package's (headers, archives, CMake package, zorva.pc);
# the programs of tools/ install as the component "tools".
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME dev)

set(ZORVA_INSTALL_INCLUDE_DIR include)
set(ZORVA_INSTALL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zorva)
set(ZORVA_INSTALL_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# zorva_support already carries include/zorva for installed use; every layer reaches it.
target_include_directories(zorva_support PUBLIC
  $<INSTALL_INTERFACE:${ZORVA_INSTALL_INCLUDE_DIR}>)
# The headers need C++20; a host that links zorva::zorva gets it without asking.
target_compile_features(zorva INTERFACE cxx_std_20)

# Headers are globbed at configure time, so a new header is installed without edits here.
foreach(layer support dbf4 dbflow dbindex cpp)
  file(GLOB layer_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${layer}/*.h)
  install(FILES ${layer_headers} DESTINATION ${ZORVA_INSTALL_INCLUDE_DIR}/zorva/${layer})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/zorva.h DESTINATION ${ZORVA_INSTALL_INCLUDE_DIR}/zorva)

install(TARGETS zorva_support zorva_dbf4 zorva_dbflow zorva_dbindex zorva zorva_cpp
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

# Debian packages (`cpack -G DEB` in the build directory): libzorva-dev (the library with
# headers, the CMake package and zorva.pc) and zorva-tools (the programs), for /usr.
set(CPACK_PACKAGE_NAME zorva)
set(CPACK_PACKAGE_VENDOR "Zorva")
set(CPACK_PACKAGE_CONTACT "Zorva developers <zorva@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "dBASE-compatible table engine for DBF files (C++20)")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL dev tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME libzorva-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION "dBASE-compatible table engine: static libraries and headers
The xBase command layer and the C++ layer (zorva::Table) as static libraries, their headers
under /usr/include/zorva, the CMake package (find_package(zorva)) and zorva.pc.")
# The headers are C++20: a host needs the compiler's C++ library headers.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libstdc++-12-dev")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME zorva-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "dBASE-compatible table engine: programs
zorva-dump and the other programs that look into and work on DBF tables.")
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12), libgcc-s1")
include(CPack)
