# install.cmake - the shared library and everything `cmake --install` puts in place: the seam
# program, libseam.a and libseam.so, the public header, the manual page, a CMake package
# (find_package(seam CONFIG) gives seam::seam and seam::seam_static) and a pkg-config file.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

option(SEAM_INSTALL "Generate the install rules" ${PROJECT_IS_TOP_LEVEL})

# While the major version is 0 every minor release may change the ABI, so the minor number is
# part of the SONAME (libseam.so.0.1); from 1.0 on the major number alone is.
if(PROJECT_VERSION_MAJOR EQUAL 0)
    set(SEAM_SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
    set(SEAM_VERSION_COMPATIBILITY SameMinorVersion)
else()
    set(SEAM_SOVERSION ${PROJECT_VERSION_MAJOR})
    set(SEAM_VERSION_COMPATIBILITY SameMajorVersion)
endif()

# The shared library exports the functions of seam.h and nothing else, as libseam.a does (whose
# object it is linked from): the version script names them.
set(seam_exported_symbols "")
foreach(name IN LISTS SEAM_API_SYMBOLS)
    string(APPEND seam_exported_symbols "        ${name};\n")
endforeach()
set(SEAM_VERSION_NODE SEAM_${SEAM_SOVERSION})
configure_file(${CMAKE_CURRENT_LIST_DIR}/seam.map.in ${PROJECT_BINARY_DIR}/seam.map @ONLY)

add_library(seam_shared SHARED ${seam_engine_object})
add_dependencies(seam_shared seam_engine_object)
set_target_properties(seam_shared PROPERTIES
    OUTPUT_NAME seam EXPORT_NAME seam LINKER_LANGUAGE CXX
    VERSION ${PROJECT_VERSION} SOVERSION ${SEAM_SOVERSION}
    LINK_DEPENDS ${PROJECT_BINARY_DIR}/seam.map)
target_include_directories(seam_shared PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
if(SEAM_THREADS)
    target_link_libraries(seam_shared PRIVATE Threads::Threads)
endif()
target_link_options(seam_shared PRIVATE
    -Wl,--version-script=${PROJECT_BINARY_DIR}/seam.map -Wl,--as-needed)
# Every symbol must be resolved inside the library; a sanitizer build leaves the runtime's
# symbols to the program (clang links that runtime into executables only), and so does a
# fuzzing build.
if(NOT SEAM_SANITIZE AND NOT SEAM_FUZZ AND NOT SEAM_TSAN)
    target_link_options(seam_shared PRIVATE -Wl,--no-undefined)
endif()

set_target_properties(seam_static PROPERTIES EXPORT_NAME seam_static)
set_property(TARGET seam_static PROPERTY INTERFACE_INCLUDE_DIRECTORIES
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

# The same names inside a build tree that includes seam with add_subdirectory().
add_library(seam::seam ALIAS seam_shared)
add_library(seam::seam_static ALIAS seam_static)

if(NOT SEAM_INSTALL)
    return()
endif()

install(TARGETS seam RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS seam_shared seam_static EXPORT seam_targets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/seam.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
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
configure_file(${CMAKE_CURRENT_LIST_DIR}/seam.pc.in ${PROJECT_BINARY_DIR}/seam.pc.in @ONLY)
install(CODE "
    set(SEAM_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    configure_file(\"${PROJECT_BINARY_DIR}/seam.pc.in\" \"${PROJECT_BINARY_DIR}/seam.pc\" @ONLY)
")
install(FILES ${PROJECT_BINARY_DIR}/seam.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
