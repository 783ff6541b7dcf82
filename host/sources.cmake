# The host's source lists, shared by the program and by the Windows test build.
set(TAVRELLO_HOST_DIR ${CMAKE_CURRENT_LIST_DIR})

# Platform-neutral: never include <windows.h> or Qt.
set(TAVRELLO_HOST_COMMON_SOURCES
  ${TAVRELLO_HOST_DIR}/common/command_line.cpp
  ${TAVRELLO_HOST_DIR}/common/deep_link.cpp
  ${TAVRELLO_HOST_DIR}/common/host_log.cpp)

# Win32: entry, window classes, deep-link window procedure.
set(TAVRELLO_HOST_WIN32_SOURCES
  ${TAVRELLO_HOST_DIR}/common/debugger_output_win.cpp
  ${TAVRELLO_HOST_DIR}/win32/win32_window.cpp
  ${TAVRELLO_HOST_DIR}/win32/host_window.cpp
  ${TAVRELLO_HOST_DIR}/win32/host_entry.cpp)
set(TAVRELLO_HOST_WIN32_RESOURCES ${TAVRELLO_HOST_DIR}/win32/tavrello.rc)
set(TAVRELLO_HOST_WIN32_LIBRARIES dwmapi ole32 user32 advapi32 shell32)
