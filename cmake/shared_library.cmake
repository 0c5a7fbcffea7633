# shared_library.cmake - libseam.so, linked from the twin of the joined object of libseam.a. Its
# calls to its own functions go to local names (cmake/join_engine.cmake), and
# -Bsymbolic-functions binds any other call to a function of its own inside it too, whatever the
# program defines.

include(GNUInstallDirs)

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

add_library(seam_shared SHARED ${seam_shared_engine_object})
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
    -Wl,--version-script=${PROJECT_BINARY_DIR}/seam.map -Wl,--as-needed -Wl,-Bsymbolic-functions)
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
