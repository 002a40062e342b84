# Install rules: the shared library, its header, a CMake package (find_package(TavroApi) gives
# TavroApi::tavroapi) and a pkg-config file.
include(CMakePackageConfigHelpers)

set(TAVRO_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/TavroApi")

install(TARGETS tavroapi EXPORT TavroApiTargets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}"
  PUBLIC_HEADER DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")

install(EXPORT TavroApiTargets
  NAMESPACE TavroApi::
  DESTINATION "${TAVRO_CMAKE_DIR}")

configure_package_config_file(
  "${PROJECT_SOURCE_DIR}/cmake/TavroApiConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/TavroApiConfig.cmake"
  INSTALL_DESTINATION "${TAVRO_CMAKE_DIR}")
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/TavroApiConfigVersion.cmake"
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  "${PROJECT_BINARY_DIR}/TavroApiConfig.cmake"
  "${PROJECT_BINARY_DIR}/TavroApiConfigVersion.cmake"
  DESTINATION "${TAVRO_CMAKE_DIR}")

# pkg-config paths relative to the .pc file's own folder, so the installed tree can be moved.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(TAVRO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH TAVRO_PC_TO_PREFIX "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
  set(TAVRO_PC_PREFIX "\${pcfiledir}/${TAVRO_PC_TO_PREFIX}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(TAVRO_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(TAVRO_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(TAVRO_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(TAVRO_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file("${PROJECT_SOURCE_DIR}/cmake/tavroapi.pc.in"
               "${PROJECT_BINARY_DIR}/tavroapi.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/tavroapi.pc"
        DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
