# install.cmake - everything `cmake --install` puts in place: the seam program, libseam.a and
# libseam.so, libseam_file.a and libseam_file.so, the public headers, the manual page, a CMake
# package (find_package(seam CONFIG) gives seam::seam, seam::seam_static, seam::seam_file and
# seam::seam_file_static) and a pkg-config file for each library.

include(CMakePackageConfigHelpers)

option(SEAM_INSTALL "Generate the install rules" ${PROJECT_IS_TOP_LEVEL})

if(NOT SEAM_INSTALL)
    return()
endif()

install(TARGETS seam RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS seam_shared seam_static seam_file_shared seam_file_static EXPORT seam_targets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/seam.h ${PROJECT_SOURCE_DIR}/include/seam_file.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/seam.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# CMake package, relocatable: its paths are relative to where it is installed.
set(seam_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/seam)
install(EXPORT seam_targets NAMESPACE seam:: FILE seamTargets.cmake DESTINATION ${seam_cmake_dir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/seamConfig.cmake.in
    ${PROJECT_BINARY_DIR}/seamConfig.cmake INSTALL_DESTINATION ${seam_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/seamConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY ${SEAM_VERSION_COMPATIBILITY})
install(FILES ${PROJECT_BINARY_DIR}/seamConfig.cmake ${PROJECT_BINARY_DIR}/seamConfigVersion.cmake
    DESTINATION ${seam_cmake_dir})

# pkg-config file. Its prefix is the one in force when installing, so that
# `cmake --install build --prefix DIR` gives a seam.pc that points into DIR.
foreach(kind LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
        set(SEAM_PC_${kind} "${CMAKE_INSTALL_${kind}}")
    else()
        set(SEAM_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
    endif()
endforeach()
set(SEAM_PC_PREFIX "@SEAM_PC_PREFIX@")  # filled in at install time, below
foreach(pc seam seam_static seam_file seam_file_static)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc.in @ONLY)
    install(CODE "
        set(SEAM_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
        configure_file(\"${PROJECT_BINARY_DIR}/${pc}.pc.in\" \"${PROJECT_BINARY_DIR}/${pc}.pc\" @ONLY)
    ")
    install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
