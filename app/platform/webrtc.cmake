# The WebRTC engine (data channels only) behind app/platform/peer_connection.
find_package(tg_owt REQUIRED)
target_link_libraries(tavrello_core PUBLIC tg_owt::tg_owt)

# The packaged engine is built with its checks on; the files that include its headers must agree,
# or inline functions differ between translation units.
file(GLOB _tavrello_webrtc_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/peer_connection_*.cpp)
set_source_files_properties(${_tavrello_webrtc_sources} TARGET_DIRECTORY tavrello_core
  PROPERTIES COMPILE_DEFINITIONS DCHECK_ALWAYS_ON)
