#----------------------------------------------------------------
# Generated CMake target import file for configuration "Release".
#----------------------------------------------------------------

# Commands may need to know the format version.
set(CMAKE_IMPORT_FILE_VERSION 1)

# Import target "zorva::zorva_support" for configuration "Release"
set_property(TARGET zorva::zorva_support APPEND PROPERTY IMPORTED_CONFIGURATIONS RELEASE)
set_target_properties(zorva::zorva_support PROPERTIES
  IMPORTED_LINK_INTERFACE_LANGUAGES_RELEASE "CXX"
  IMPORTED_LOCATION_RELEASE "${_IMPORT_PREFIX}/lib/libzorva_support.a"
  )

list(APPEND _cmake_import_check_targets zorva::zorva_support )
list(APPEND _cmake_import_check_files_for_zorva::zorva_support "${_IMPORT_PREFIX}/lib/libzorva_support.a" )

# Import target "zorva::zorva_dbf4" for configuration "Release"
set_property(TARGET zorva::zorva_dbf4 APPEND PROPERTY IMPORTED_CONFIGURATIONS RELEASE)
set_target_properties(zorva::zorva_dbf4 PROPERTIES
  IMPORTED_LINK_INTERFACE_LANGUAGES_RELEASE "CXX"
  IMPORTED_LOCATION_RELEASE "${_IMPORT_PREFIX}/lib/libzorva_dbf4.a"
  )

list(APPEND _cmake_import_check_targets zorva::zorva_dbf4 )
list(APPEND _cmake_import_check_files_for_zorva::zorva_dbf4 "${_IMPORT_PREFIX}/lib/libzorva_dbf4.a" )

# Import target "zorva::zorva_dbflow" for configuration "Release"
set_property(TARGET zorva::zorva_dbflow APPEND PROPERTY IMPORTED_CONFIGURATIONS RELEASE)
set_target_properties(zorva::zorva_dbflow PROPERTIES
  IMPORTED_LINK_INTERFACE_LANGUAGES_RELEASE "CXX"
  IMPORTED_LOCATION_RELEASE "${_IMPORT_PREFIX}/lib/libzorva_dbflow.a"
  )

list(APPEND _cmake_import_check_targets zorva::zorva_dbflow )
list(APPEND _cmake_import_check_files_for_zorva::zorva_dbflow "${_IMPORT_PREFIX}/lib/libzorva_dbflow.a" )

# Commands beyond this point should not need to know the version.
set(CMAKE_IMPORT_FILE_VERSION)
