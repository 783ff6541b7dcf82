/*
 * Runs the Windows host: one copy per profile, guarded by a named mutex, with later copies handing
 * their deep link to the running copy's window over WM_COPYDATA and bringing that window forward.
 * RunHost parses the command line and derives the profile, then sets the window class name and the
 * mutex name from it before anything else, since FindExistingWindow matches windows by that class
 * name. The first copy then prepares the console, DPI and COM, creates the main window, installs
 * DeepLinkWindowProc in front of its procedure, passes on the command line's link and runs the
 * message loop until the window closes.
 */
#include "win32/host_entry.h"

#include "common/command_line.h"
#include "common/deep_link.h"
#include "common/host_log.h"

#include <fcntl.h>
#include <io.h>
#include <objbase.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace tavrello::host {
namespace {

// Named mutex created in RunHost; releaseMutex releases and closes it when the host ends.
HANDLE g_mutex = nullptr;
HWND g_existingWindow = nullptr;
// The window procedure that DeepLinkWindowProc replaced; every message other than WM_COPYDATA is
// passed to it.
WNDPROC g_previousWindowProc = nullptr;

std::wstring wide(const std::string& utf8) {
  const std::u16string text = Utf8ToUtf16(utf8);
  // Each UTF-16 unit becomes one wchar_t, which is 16 bits on Windows, so the sequence is
  // unchanged.
  return std::wstring(text.begin(), text.end());
}

std::u16string utf16(const wchar_t* text) {
  // Reads wchar_t text as UTF-16 without conversion; null gives an empty string.
  return text ? std::u16string(reinterpret_cast<const char16_t*>(text)) : std::u16string();
}

void releaseMutex() {
  if (!g_mutex) return;
  // Releasing before closing gives up the ownership requested by CreateMutexW's initial-owner
  // flag.
  ReleaseMutex(g_mutex);
  CloseHandle(g_mutex);
  g_mutex = nullptr;
}

void setPerMonitorDpiAwareness() {
  HMODULE user32 = GetModuleHandleW(L"User32.dll");
  if (!user32) return;
  using SetContextFn = BOOL(WINAPI*)(HANDLE);
  // Looked up at run time so the host still starts where User32 lacks the function; the awareness
  // then stays unchanged.
  auto setContext = reinterpret_cast<SetContextFn>(
      reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDpiAwarenessContext")));
  // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
  if (setContext) setContext(reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-4)));
}

std::string profileOfThisProcess() {
  const wchar_t* fromEnvironment = _wgetenv(L"TAVRELLO_PROFILE");
  const std::string environmentValue = fromEnvironment ? Utf16ToUtf8Lenient(utf16(fromEnvironment)) : std::string();
  // Passing nullptr when the variable is unset lets ProfileFrom tell an unset variable from a set
  // one.
  return ProfileFrom(GetEntrypointArguments(), fromEnvironment ? environmentValue.c_str() : nullptr);
}

}  // namespace

std::vector<std::string> GetEntrypointArguments() {
  int count = 0;
  // When CommandLineToArgvW fails and returns null, split stays without a value rather than
  // holding an empty list, and EntrypointArgumentsFrom receives it that way.
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::optional<std::vector<std::u16string>> split;
  if (argv) {
    split.emplace();
    for (int i = 0; i < count; ++i) split->push_back(utf16(argv[i]));
    // The array is freed with LocalFree once its strings have been copied.
    LocalFree(argv);
  }
  return EntrypointArgumentsFrom(split);
}

void OpenDebugConsole() {
  // AllocConsole fails when the process already has a console, and nothing is redirected then.
  if (!AllocConsole()) return;
  FILE* unused = nullptr;
  if (freopen_s(&unused, "CONOUT$", "w", stdout)) _dup2(_fileno(stdout), 1);
  if (freopen_s(&unused, "CONOUT$", "w", stderr)) _dup2(_fileno(stdout), 2);
  // Re-syncs the C++ streams with the redirected C streams.
  std::ios::sync_with_stdio();
}

BOOL CALLBACK FindExistingWindowProc(HWND window, LPARAM lparam) {
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  // Windows of this process are skipped, so the search finds only another copy.
  if (process == GetCurrentProcessId()) return TRUE;
  wchar_t name[256 + 1] = {};
  // The buffer holds 256 characters plus the terminator; a failed lookup skips the window.
  if (GetClassNameW(window, name, 256) == 0) return TRUE;
  if (Win32Window::WindowClassName() != name) return TRUE;
  *reinterpret_cast<HWND*>(lparam) = window;
  return FALSE;
}

HWND FindExistingWindow() {
  HWND found = nullptr;
  // found stays nullptr when no top-level window matches.
  EnumWindows(&FindExistingWindowProc, reinterpret_cast<LPARAM>(&found));
  return found;
}

LRESULT CALLBACK DeepLinkWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_COPYDATA) {
    HostLog("Received WM_COPYDATA in window procedure");
    const auto* block = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
    // A null block is treated as an empty link; DeepLinkFromCopyData gives no value for a link
    // over the allowed length.
    const std::optional<std::string> link = block ? DeepLinkFromCopyData(block->lpData, block->cbData) : std::string();
    if (!link) {
      HostLog("Deep link too long, ignored");
      // Returning 1 tells the sender the message was processed, even when the link is ignored.
      return 1;
    }
    HostLog("Processing deep link from window procedure: " + *link);
    HandleDeepLink(*link);
    return 1;
  }
  return CallWindowProcW(g_previousWindowProc, window, message, wparam, lparam);
}

void InstallDeepLinkWindowProc(HWND window) {
  // Call once per window: a second call would record DeepLinkWindowProc itself as the previous
  // procedure.
  g_previousWindowProc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&DeepLinkWindowProc)));
}

int RunHost(const wchar_t* commandLine, const ViewControllerFactory& factory) {
  HostLog("====== Tavrello Starting ======");
  HostLog("Command line: " + Utf16ToUtf8Lenient(utf16(commandLine)));
  ParseCommandLine(utf16(commandLine));

  // Copies of different development profiles run side by side.
  const std::string profile = profileOfThisProcess();
  // Must come before the mutex check, since FindExistingWindow compares class names against this
  // one.
  Win32Window::SetWindowClassName(wide(HostWindowClassName(profile)));

  // TRUE requests ownership at once; if the mutex already exists, GetLastError reports
  // ERROR_ALREADY_EXISTS and this process does not own it.
  g_mutex = CreateMutexW(nullptr, TRUE, wide(InstanceMutexName(profile)).c_str());
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    HostLog("Another instance is running");
    g_existingWindow = FindExistingWindow();
    // When no such window is found, for instance because the other copy has not created it yet,
    // this copy goes on to start as if it were the first.
    if (g_existingWindow) {
      HostLog("Found existing window");
      const std::string link = PendingDeepLink();
      if (!link.empty()) {
        HostLog("Sending deep link to existing instance");
        COPYDATASTRUCT block{};
        block.dwData = 0;
        // cbData counts the terminating zero, e.g. a 20-byte link is sent as 21 bytes.
        block.cbData = static_cast<DWORD>(link.size() + 1);
        block.lpData = const_cast<char*>(link.c_str());
        // SendMessageW waits until the other window's procedure has handled the message, so the
        // link's buffer stays valid throughout.
        SendMessageW(g_existingWindow, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&block));
        HostLog("Deep link sent: " + link);
      }
      ShowWindow(g_existingWindow, SW_RESTORE);
      SetForegroundWindow(g_existingWindow);
      if (g_mutex) CloseHandle(g_mutex);
      // The second copy ends with exit code 0 after handing over.
      return 0;
    }
  }

  // A console is opened only when there is no parent console to attach to and a debugger is
  // present.
  if (!AttachConsole(ATTACH_PARENT_PROCESS) && IsDebuggerPresent()) OpenDebugConsole();
  setPerMonitorDpiAwareness();
  // Single-threaded apartment COM for the UI thread; it is uninitialised on both exit paths below.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

  HostProject project;
  project.assetsPath = L"data\\app_assets";
  project.icuDataPath = L"data\\icudtl.dat";
  project.applicationPath = L"data\\app.so";
  project.entrypointArguments = GetEntrypointArguments();

  {
    // The window lives in this block, so it is destroyed before RunHost returns.
    CustomHostWindow window(project, factory);
    SetMainWindow(&window);
    // The application's window options belong to this top-level window, not to the embedded view.
    const Size initial{400, 800};
    window.SetSizeLimits(Size{360, 640}, Size{480, 900});
    // CenteredOrigin and the sizes are in 96-DPI units; CreateTopLevel scales them to the target
    // monitor.
    if (!window.CreateTopLevel(L"Tavrello", CenteredOrigin(initial), initial)) {
      SetMainWindow(nullptr);
      releaseMutex();
      CoUninitialize();
      return 1;
    }
    // Closing the window posts the quit message that ends the loop below.
    window.SetQuitWhenClosed(true);
    InstallDeepLinkWindowProc(window.GetHandle());

    HostViewController* controller = window.view_controller();
    // The deep-link channel was registered once, as the application was created; only the link
    // of the command line is handed over here.
    if (controller && controller->engine() && !PendingDeepLink().empty()) HandleDeepLink(PendingDeepLink());

    MSG message;
    // GetMessageW returns 0 on WM_QUIT and -1 on error, and both end the loop.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    releaseMutex();
    CoUninitialize();
    SetMainWindow(nullptr);
  }
  return 0;
}

}  // namespace tavrello::host
