// The host program with a plain Win32 window in place of the application's view.
#include "fake_view.h"
#include "win32/host_entry.h"

#include "common/deep_link.h"

#include <windows.h>

using namespace tavrello::host;

namespace {
// Like the application once it runs: asks the host for the link it was started with.
void CALLBACK askInitialLink(HWND, UINT, UINT_PTR id, DWORD) {
  KillTimer(nullptr, id);
  if (HostMainWindow* window = MainWindow()) {
    if (auto* controller = dynamic_cast<testing::FakeViewController*>(window->view_controller())) {
      controller->fakeEngine()->CallHost(kDeepLinkChannel, "getInitialLink");
    }
  }
}
}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR commandLine, int) {
  // Fires from the message loop, after the host registered its channel.
  SetTimer(nullptr, 0, 10, &askInitialLink);
  testing::FakeOptions options;
  options.registersDeepLinkChannel = true;
  return RunHost(commandLine, testing::MakeFakeFactory(options));
}
