# make install: the library, its header, a pkg-config file and a CMake package
# (find_package(DriftscapeEngine) gives DriftscapeEngine::DriftscapeEngine).
include(CMakePackageConfigHelpers)

install(TARGETS DriftscapeEngine EXPORT DriftscapeEngineTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/DriftscapeEngine.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# Headers of the exported utility classes; subsystems add theirs with
#   set_property(GLOBAL APPEND PROPERTY DS_INSTALLED_HEADERS <absolute path>)
get_property(ds_installed_headers GLOBAL PROPERTY DS_INSTALLED_HEADERS)
if(ds_installed_headers)
    install(FILES ${ds_installed_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/driftscape)
endif()

install(EXPORT DriftscapeEngineTargets
    NAMESPACE DriftscapeEngine::
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/DriftscapeEngine)
configure_package_config_file(
    ${PROJECT_SOURCE_DIR}/cmake/DriftscapeEngineConfig.cmake.in
    ${PROJECT_BINARY_DIR}/DriftscapeEngineConfig.cmake
    INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/DriftscapeEngine)
write_basic_package_version_file(
    ${PROJECT_BINARY_DIR}/DriftscapeEngineConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/DriftscapeEngineConfig.cmake
    ${PROJECT_BINARY_DIR}/DriftscapeEngineConfigVersion.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/DriftscapeEngine)

# The .pc file finds its prefix from its own place, so an installed tree may
# be moved (make install PREFIX=... or DESTDIR=...).
file(RELATIVE_PATH DS_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" DS_PC_TO_PREFIX "${DS_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/driftscape-engine.pc.in
    ${PROJECT_BINARY_DIR}/driftscape-engine.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/driftscape-engine.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
