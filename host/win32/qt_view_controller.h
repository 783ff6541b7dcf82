#pragma once

#include "win32/host_window.h"

#include <memory>

namespace tavrello::host {

// Starts the application and gives its root widget as the view the host window embeds.
std::unique_ptr<Win32ViewController> CreateQtViewController(int width, int height, const HostProject& project);

}  // namespace tavrello::host
