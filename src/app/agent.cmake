add_library(wayfern_startup STATIC command_line.cpp)
target_include_directories(wayfern_startup PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(wayfern_startup PRIVATE wayfern_warnings)

# The icon at every size, made from the one source picture when the program is built.
if(NOT CMAKE_CROSSCOMPILING)
  pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)
  add_executable(make_icons icon/make_icons.cpp)
  target_link_libraries(make_icons PRIVATE PkgConfig::LIBPNG wayfern_warnings)
  set(icon_source ${CMAKE_CURRENT_BINARY_DIR}/icon.cpp)
  set(icon_folder ${CMAKE_CURRENT_BINARY_DIR}/icons)
  set(icon_sizes 16 24 32 48 64 256)
  list(TRANSFORM icon_sizes APPEND .png OUTPUT_VARIABLE icon_files)
  list(TRANSFORM icon_files PREPEND ${icon_folder}/)
  add_custom_command(OUTPUT ${icon_source} ${icon_files}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${icon_folder}
    COMMAND make_icons ${CMAKE_CURRENT_SOURCE_DIR}/icon/wayfern.png ${icon_source} ${icon_folder}
    DEPENDS make_icons ${CMAKE_CURRENT_SOURCE_DIR}/icon/wayfern.png VERBATIM)
  add_library(wayfern_icon STATIC ${icon_source} ${icon_files})
  target_include_directories(wayfern_icon PUBLIC ${PROJECT_SOURCE_DIR}/src)
  foreach(size ${icon_sizes})
    install(FILES ${icon_folder}/${size}.png RENAME wayfern.png
      DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
endif()

# The agent program needs the real signalling client and the Linux backend; the bridge comes
# before the backend on the link line because it calls into it.
if(TARGET wayfern_client AND TARGET wf_linux AND TARGET wayfern_session)
  pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
  add_library(wayfern_tray STATIC tray.cpp)
  target_link_libraries(wayfern_tray PUBLIC wayfern_host PRIVATE wayfern_icon
    PkgConfig::APPINDICATOR wayfern_warnings)
  add_executable(wayfern main.cpp)
  target_link_libraries(wayfern PRIVATE wayfern_startup wayfern_log wayfern_tray wayfern_session
    wayfern_host
    wayfern_client wayfern_platform wf_linux wayfern_warnings)
  install(TARGETS wayfern RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
