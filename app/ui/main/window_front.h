#pragma once

#include <functional>

class QWidget;

namespace tavrello {

// Brings the program's window to the front. A host that embeds the application in a top-level
// window of its own (Windows) installs how to raise that window; otherwise `window` is raised.
void setBringToFrontHandler(std::function<void()> handler);
void bringWindowToFront(QWidget* window);

}  // namespace tavrello
