# Desktop services: input injection, keyboard layout, pointer shapes, clipboard, dialogs, power.
pkg_check_modules(WF_DESKTOP REQUIRED IMPORTED_TARGET x11 xfixes xtst xcb xcb-xkb xkbcommon
                  xkbcommon-x11 xrandr pangocairo cairo-xlib gio-2.0 gio-unix-2.0)
target_sources(wf_linux PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/clipboard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cursor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/input.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keyboard_layout.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keycodes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/message_box.cpp
  ${CMAKE_CURRENT_LIST_DIR}/power.cpp
  ${CMAKE_CURRENT_LIST_DIR}/process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/utf8.cpp
  ${CMAKE_CURRENT_LIST_DIR}/x_connection.cpp)
target_include_directories(wf_linux PRIVATE ${PROJECT_SOURCE_DIR}/native)
target_link_libraries(wf_linux PRIVATE PkgConfig::WF_DESKTOP wf_portable Threads::Threads)
