# tavrello_version: the generated header with the project version and build number.
configure_file(${CMAKE_CURRENT_LIST_DIR}/packaging_version.h.in
               ${CMAKE_BINARY_DIR}/generated/tavrello_version.h @ONLY)
add_library(tavrello_version INTERFACE)
target_include_directories(tavrello_version INTERFACE ${CMAKE_BINARY_DIR}/generated)
