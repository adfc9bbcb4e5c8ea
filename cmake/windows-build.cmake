# The Windows backend and its tests, cross-compiled with mingw-w64. Programs are linked statically
# so that they run under wine without the compiler's DLLs.
add_compile_definitions(UNICODE _UNICODE)
add_link_options(-static)

find_package(Threads REQUIRED)

# GoogleTest from Debian's source package, built with the cross compiler.
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

enable_testing()
add_subdirectory(native)
add_subdirectory(tests/windows)
