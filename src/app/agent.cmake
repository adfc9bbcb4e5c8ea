add_library(wayfern_startup STATIC command_line.cpp)
target_include_directories(wayfern_startup PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(wayfern_startup PRIVATE wayfern_warnings)

# The agent program needs the real signalling client and the Linux backend; the bridge comes
# before the backend on the link line because it calls into it.
if(TARGET wayfern_client AND TARGET wf_linux AND TARGET wayfern_session)
  add_executable(wayfern main.cpp)
  target_link_libraries(wayfern PRIVATE wayfern_startup wayfern_log wayfern_session wayfern_host
    wayfern_client wayfern_platform wf_linux wayfern_warnings)
endif()
