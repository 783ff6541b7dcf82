# The WebRTC engine (data channels only) behind app/platform/peer_connection. Only the adapter's
# own files see the engine's headers: nothing that links the platform gets its include paths.
find_package(tg_owt REQUIRED)

file(GLOB _tavrello_webrtc_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/peer_connection_engine*.cpp)
add_library(tavrello_platform_webrtc OBJECT ${_tavrello_webrtc_sources})
target_include_directories(tavrello_platform_webrtc PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
target_link_libraries(tavrello_platform_webrtc PRIVATE tg_owt::tg_owt Qt6::Core QCoro6::Core nlohmann_json::nlohmann_json)
# The packaged engine is built with its checks on; the files that include its headers must agree,
# or inline functions differ between translation units.
target_compile_definitions(tavrello_platform_webrtc PRIVATE DCHECK_ALWAYS_ON)

# The adapter's objects become part of the platform library; the engine is linked, never compiled against.
target_sources(tavrello_platform PRIVATE $<TARGET_OBJECTS:tavrello_platform_webrtc>)
target_link_libraries(tavrello_platform PRIVATE $<LINK_ONLY:tg_owt::tg_owt>)
