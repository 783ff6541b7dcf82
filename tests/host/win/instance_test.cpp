// Two copies of the host program (with a plain window in place of the application's view).
#include "common/command_line.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace {

using tavrello::host::HostWindowClassName;
using tavrello::host::Utf8ToUtf16;

// Copies each UTF-16 unit into wchar_t, which is 16 bits wide on Windows.
std::wstring wide(const std::string& text) {
  const std::u16string converted = Utf8ToUtf16(text);
  return std::wstring(converted.begin(), converted.end());
}

std::wstring besideThisProgram(const wchar_t* name) {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring directory(path);
  // Keeps the trailing separator. When there is none, npos + 1 wraps to 0 and the directory is
  // empty.
  directory.resize(directory.find_last_of(L"\\/") + 1);
  return directory + name;
}

// One started copy whose standard output and error go to its own log file. A copy still running at
// destruction is terminated with code 9, so none outlives its test.
struct HostProcess {
  PROCESS_INFORMATION info{};
  std::wstring logPath;

  ~HostProcess() {
    if (!info.hProcess) return;
    if (WaitForSingleObject(info.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(info.hProcess, 9);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
  }

  // Exit code once ended within `ms`, or -1.
  long waitExit(DWORD ms) {
    // A timeout or a failed wait gives -1.
    if (WaitForSingleObject(info.hProcess, ms) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    return static_cast<long>(code);
  }

  std::string log() const {
    // The share flags let this read the file while the copy still holds it open for writing.
    HANDLE file = CreateFileW(logPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    std::string text;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(file, buffer, sizeof(buffer), &n, nullptr) && n > 0) text.append(buffer, n);
    CloseHandle(file);
    // The standard output is in text mode: line feeds arrive as CR LF.
    std::string lines;
    for (char c : text) {
      if (c != '\r') lines.push_back(c);
    }
    return lines;
  }
  int count(const std::string& line) const {
    const std::string text = log();
    int n = 0;
    // Searching again from at + 1 counts overlapping matches, so "aa" is found twice in "aaa". The
    // tests pass whole lines ending in "\n".
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  }
  bool waitForLine(const std::string& line, DWORD ms) const {
    // Checks every 20 ms, so 5000 ms gives up to 251 checks.
    for (DWORD waited = 0; waited <= ms; waited += 20) {
      if (count(line) > 0) return true;
      Sleep(20);
    }
    return false;
  }
};

class InstanceTest : public ::testing::Test {
 protected:
  // A profile per test keeps the tests apart from each other and from anything else running.
  std::string profile() const {
    // The same test name always gives the same profile: "wt" followed by the name's hash modulo
    // 1000000, at most six digits.
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    return "wt" + std::to_string(std::hash<std::string>{}(name) % 1000000);
  }

  std::unique_ptr<HostProcess> start(const std::wstring& arguments) {
    auto process = std::make_unique<HostProcess>();
    // The profile and a per-test counter name the log, so each copy started in one test writes its
    // own file.
    process->logPath = besideThisProgram((L"host-" + wide(profile()) + L"-" + std::to_wstring(++_started) + L".log").c_str());
    // An inheritable handle, passed to the child as both its output and its error because
    // CreateProcessW is called with inheritance on.
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE log = CreateFileW(process->logPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             CREATE_ALWAYS, 0, nullptr);
    EXPECT_NE(log, INVALID_HANDLE_VALUE);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = log;
    startup.hStdError = log;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    const std::wstring program = besideThisProgram(L"tavrello_fakeview.exe");
    // The arguments are appended as given, so callers start them with a space.
    std::wstring commandLine = L"\"" + program + L"\" --profile " + wide(profile()) + arguments;
    const BOOL ok = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                   &startup, &process->info);
    // The child keeps its own inherited copy of the handle; the parent's copy is no longer needed.
    CloseHandle(log);
    EXPECT_TRUE(ok) << "cannot start " << GetLastError();
    return process;
  }

  // The host window of `process`, once it is visible (at most five seconds).
  HWND windowOf(const HostProcess& process) {
    // The window class depends on the profile. Filtering on process id and visibility also skips
    // windows of other copies of the same profile.
    const std::wstring className = wide(HostWindowClassName(profile()));
    // 250 tries of 20 ms make the five seconds.
    for (int i = 0; i < 250; ++i) {
      HWND found = nullptr;
      while ((found = FindWindowExW(nullptr, found, className.c_str(), nullptr)) != nullptr) {
        DWORD pid = 0;
        GetWindowThreadProcessId(found, &pid);
        if (pid == process.info.dwProcessId && IsWindowVisible(found)) return found;
      }
      Sleep(20);
    }
    return nullptr;
  }

  void closeAndExpectCleanExit(HostProcess& process, HWND window) {
    // WM_CLOSE asks the window to close the normal way; a clean shutdown must exit with 0.
    PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(process.waitExit(5000), 0);
  }

  int _started = 0;
};

TEST_F(InstanceTest, ASecondCopyHandsItsLinkToTheFirstAndEnds) {
  auto first = start(L"");
  HWND window = windowOf(*first);
  ASSERT_NE(window, nullptr) << first->log();

  auto second = start(L" tavrello://ann");
  EXPECT_EQ(second->waitExit(5000), 0) << second->log();
  const std::string sent = second->log();
  EXPECT_NE(sent.find("[Tavrello] Another instance is running\n"), std::string::npos) << sent;
  EXPECT_NE(sent.find("[Tavrello] Found existing window\n"), std::string::npos) << sent;
  EXPECT_NE(sent.find("[Tavrello] Deep link sent: tavrello://ann\n"), std::string::npos) << sent;

  // SendMessageW returned only after the first copy handled it: no waiting needed.
  EXPECT_EQ(first->count("[Tavrello] Received WM_COPYDATA in window procedure\n"), 1) << first->log();
  EXPECT_EQ(first->count("FakeEngine: invoke onDeepLink url=tavrello://ann\n"), 1) << first->log();

  // A quoted link must reach the first copy without its quotes.
  auto third = start(L" \"tavrello://bob\"");
  EXPECT_EQ(third->waitExit(5000), 0);
  EXPECT_EQ(first->count("[Tavrello] Received WM_COPYDATA in window procedure\n"), 2);
  EXPECT_EQ(first->count("FakeEngine: invoke onDeepLink url=tavrello://bob\n"), 1) << first->log();
  closeAndExpectCleanExit(*first, window);
}

TEST_F(InstanceTest, ASecondCopyWithoutLinkOnlyRestoresTheFirst) {
  auto first = start(L"");
  HWND window = windowOf(*first);
  ASSERT_NE(window, nullptr) << first->log();
  ShowWindow(window, SW_MINIMIZE);
  // Minimizing takes effect asynchronously, so the state is polled for up to one second.
  for (int i = 0; i < 100 && !IsIconic(window); ++i) Sleep(10);
  ASSERT_TRUE(IsIconic(window));

  auto second = start(L"");
  EXPECT_EQ(second->waitExit(5000), 0) << second->log();
  EXPECT_EQ(second->log().find("Sending deep link"), std::string::npos);
  // The second copy exits before the restore necessarily shows, so this polls for up to one
  // second.
  for (int i = 0; i < 100 && IsIconic(window); ++i) Sleep(10);
  EXPECT_FALSE(IsIconic(window));
  // Without a link the first copy receives no WM_COPYDATA at all.
  EXPECT_EQ(first->count("WM_COPYDATA"), 0) << first->log();
  closeAndExpectCleanExit(*first, window);
}

TEST_F(InstanceTest, AStartWithALinkGivesItAsTheInitialLink) {
  auto first = start(L" tavrello://ann   ");
  HWND window = windowOf(*first);
  ASSERT_NE(window, nullptr) << first->log();
  EXPECT_TRUE(first->waitForLine("FakeEngine: call getInitialLink -> success 'tavrello://ann'\n", 5000)) << first->log();
  // The start link is also delivered once through onDeepLink.
  EXPECT_EQ(first->count("FakeEngine: invoke onDeepLink url=tavrello://ann\n"), 1) << first->log();
  closeAndExpectCleanExit(*first, window);
}

TEST_F(InstanceTest, AfterTheFirstCopyIsKilledANewStartRunsOnItsOwn) {
  auto first = start(L"");
  ASSERT_NE(windowOf(*first), nullptr) << first->log();
  TerminateProcess(first->info.hProcess, 9);
  // 9 is the exit code passed to TerminateProcess.
  ASSERT_EQ(first->waitExit(5000), 9);

  auto next = start(L" tavrello://ann");
  HWND window = windowOf(*next);
  ASSERT_NE(window, nullptr) << next->log();
  // The killed copy's window is gone, so the new start finds no copy to hand its link to.
  EXPECT_EQ(next->count("Another instance is running"), 0) << next->log();
  EXPECT_TRUE(next->waitForLine("FakeEngine: call getInitialLink -> success 'tavrello://ann'\n", 5000)) << next->log();
  closeAndExpectCleanExit(*next, window);
}

TEST_F(InstanceTest, CopiesOfOtherProfilesRunSideBySide) {
  auto first = start(L"");
  HWND window = windowOf(*first);
  ASSERT_NE(window, nullptr);
  // Same program, other profile (the later --profile wins): not a second copy.
  auto other = start(L" --profile wtOther");
  const std::wstring otherClass = wide(HostWindowClassName("wtOther"));
  HWND otherWindow = nullptr;
  // Sleep sits in the loop's step expression, so the search waits 20 ms between tries, about five
  // seconds in all.
  for (int i = 0; i < 250 && !otherWindow; ++i, Sleep(20)) otherWindow = FindWindowW(otherClass.c_str(), nullptr);
  ASSERT_NE(otherWindow, nullptr) << other->log();
  EXPECT_EQ(other->count("Another instance is running"), 0);
  PostMessageW(otherWindow, WM_CLOSE, 0, 0);
  EXPECT_EQ(other->waitExit(5000), 0);
  closeAndExpectCleanExit(*first, window);
}

}  // namespace
