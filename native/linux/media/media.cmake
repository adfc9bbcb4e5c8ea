# Monitors, screen capture, picture conversion, the H.264 encoder and sound capture.
pkg_check_modules(WF_MEDIA REQUIRED IMPORTED_TARGET x11 xext xdamage xfixes xrandr libavcodec
                  libavutil libpulse)
target_sources(wf_linux PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/audio_source.cpp
  ${CMAKE_CURRENT_LIST_DIR}/h264_encoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/h264_skip_picture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/video_source.cpp
  ${CMAKE_CURRENT_LIST_DIR}/video_trace.cpp
  ${CMAKE_CURRENT_LIST_DIR}/x_capture.cpp)
target_include_directories(wf_linux PRIVATE ${PROJECT_SOURCE_DIR}/native)
target_link_libraries(wf_linux PRIVATE PkgConfig::WF_MEDIA wf_portable)
