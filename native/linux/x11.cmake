# The X error and lost-server handling, and the pointer image, shared by the desktop services
# and the media sources.
pkg_check_modules(WF_X11 REQUIRED IMPORTED_TARGET x11 xfixes)
target_sources(wf_linux PRIVATE ${CMAKE_CURRENT_LIST_DIR}/x_errors.cpp
                                ${CMAKE_CURRENT_LIST_DIR}/x_pointer.cpp)
target_include_directories(wf_linux PRIVATE ${PROJECT_SOURCE_DIR}/native)
target_link_libraries(wf_linux PRIVATE PkgConfig::WF_X11 wf_portable)
