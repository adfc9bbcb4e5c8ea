# The WebSocket signalling client and its wire format.
add_library(wayfern_client STATIC
  ${CMAKE_CURRENT_LIST_DIR}/client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/envelope.cpp)
target_include_directories(wayfern_client PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(wayfern_client PUBLIC wayfern_proto
  PRIVATE OpenSSL::SSL OpenSSL::Crypto Boost::headers Threads::Threads wayfern_warnings)
