# The backend's in-process logic: store, hub and REST handlers, without the listeners, TLS,
# cluster, mail and PostgreSQL code. The server library is built on it, and the fuzz build
# compiles only this part (the rest is the slowest to compile with the fuzzer's instrumentation
# and is never reached by its harness).
set(_tavrello_server_dir ${CMAKE_CURRENT_LIST_DIR})
set(TAVRELLO_SERVER_LOGIC_SOURCES
  http/api.cpp
  http/rate_limits.cpp
  http/turn.cpp
  signaling/hub.cpp
  store/avatar_files.cpp
  store/database.cpp
  store/sqlite_store.cpp
  store/tokens.cpp
  util/crypto.cpp
  util/image_check.cpp
  util/text.cpp
)
list(TRANSFORM TAVRELLO_SERVER_LOGIC_SOURCES PREPEND ${_tavrello_server_dir}/)

find_package(Boost 1.74 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(JPEG REQUIRED)
find_package(PNG REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)

# The include folder, definitions and libraries every target built from these sources needs.
function(tavrello_server_logic_setup target)
  target_include_directories(${target} PUBLIC ${_tavrello_server_dir})
  target_compile_definitions(${target} PUBLIC BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)
  target_link_libraries(${target}
    PUBLIC Boost::headers nlohmann_json::nlohmann_json Threads::Threads
    PRIVATE OpenSSL::SSL OpenSSL::Crypto SQLite::SQLite3 JPEG::JPEG PNG::PNG)
endfunction()
