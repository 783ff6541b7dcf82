/*
 * Windows entry point: runs RunHost with the Qt view controller factory.
 */
#include "win32/host_entry.h"
#include "win32/qt_view_controller.h"

#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR commandLine, int) {
  return tavrello::host::RunHost(commandLine, &tavrello::host::CreateQtViewController);
}
