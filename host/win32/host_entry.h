#pragma once

#include "win32/host_window.h"

#include <windows.h>

#include <string>
#include <vector>

namespace tavrello::host {

// The program's entry: single-instance guard, deep-link forwarding, process set-up, the main
// window and the message loop. Returns the process exit code.
int RunHost(const wchar_t* commandLine, const ViewControllerFactory& factory);

// The window of another copy of this program (same class, other process); nullptr if none.
HWND FindExistingWindow();
BOOL CALLBACK FindExistingWindowProc(HWND window, LPARAM lparam);

// Put in front of the main window's procedure: WM_COPYDATA from a second copy carries a link.
void InstallDeepLinkWindowProc(HWND window);
LRESULT CALLBACK DeepLinkWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

void OpenDebugConsole();
std::vector<std::string> GetEntrypointArguments();

}  // namespace tavrello::host
