// The Win32 host window, its deep-link window procedure and the title bar, in one process.
#include "fake_view.h"
#include "win32/host_entry.h"

#include "common/deep_link.h"
#include "common/host_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

using namespace tavrello::host;
using tavrello::host::testing::FakeViewController;
using tavrello::host::testing::MakeFakeFactory;

namespace {

// Registry key under the current user whose AppsUseLightTheme value setLightTheme writes or
// deletes; tests set it before creating a window so the title bar code reads a known value.
constexpr wchar_t kThemeKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

// One recorded call to the window-attribute function, with the BOOL it was given already read out
// of its pointer.
struct AttributeCall {
  HWND window;
  DWORD attribute;
  BOOL value;
};
// Every call recordAttribute receives, in order; SetUp clears it so each test counts only its own
// calls.
std::vector<AttributeCall> g_attributeCalls;

// Replaces the real attribute setter through SetWindowAttributeFunctionForTesting; it expects a
// BOOL-sized value, copies that value and reports success so window creation carries on.
HRESULT recordAttribute(HWND window, DWORD attribute, const void* value, DWORD size) {
  EXPECT_EQ(size, sizeof(BOOL));
  g_attributeCalls.push_back({window, attribute, *static_cast<const BOOL*>(value)});
  return S_OK;
}

// Runs queued messages until `done` or about two seconds have passed.
template <typename Condition>
bool pumpUntil(Condition done) {
  // Up to 200 rounds with a 10 ms sleep after each unfinished round give the roughly two seconds;
  // the condition is checked again after each drain so a satisfied wait stops without sleeping.
  for (int i = 0; i < 200 && !done(); ++i) {
    MSG message;
    // Drains every message queued for this thread, for any window, before the next check.
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    if (!done()) Sleep(10);
  }
  // Returns the last check instead of failing, so the caller's ASSERT decides what a timeout
  // means.
  return done();
}

// With a value, writes it as a DWORD; with nullopt, deletes the value so the setting cannot be
// read at all; the key is created if absent.
void setLightTheme(std::optional<DWORD> value) {
  HKEY key = nullptr;
  // ASSERT inside a void helper returns only from this helper, not from the calling test.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kThemeKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  if (value) {
    RegSetValueExW(key, L"AppsUseLightTheme", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&*value), sizeof(DWORD));
  } else {
    RegDeleteValueW(key, L"AppsUseLightTheme");
  }
  RegCloseKey(key);
}

// A fresh project value for each window, built the same way in every test, with its last member
// left empty.
HostProject project() { return {L"data\\app_assets", L"data\\icudtl.dat", L"data\\app.so", {}}; }

class HostWindowTest : public ::testing::Test {
 protected:
  // Resets deep-link state, sends host logging to a temporary file, swaps in the attribute
  // recorder and sets the light theme, so every test starts from the same state.
  void SetUp() override {
    ResetDeepLinkStateForTesting();
    _log = std::tmpfile();
    SetHostLogOutput(_log);
    g_attributeCalls.clear();
    SetWindowAttributeFunctionForTesting(&recordAttribute);
    setLightTheme(1);
  }
  // The host stops writing to the log before the file is closed; the theme value is deleted rather
  // than restored to any earlier value.
  void TearDown() override {
    SetWindowAttributeFunctionForTesting(nullptr);
    SetHostLogOutput(nullptr);
    std::fclose(_log);
    ResetDeepLinkStateForTesting();
    setLightTheme(std::nullopt);
  }
  // Flushes pending writes and rereads the whole temporary log from its start, so it can be called
  // more than once in a test.
  std::string log() {
    std::fflush(_log);
    std::rewind(_log);
    std::string text;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof(buffer), _log)) text.append(buffer, n);
    return text;
  }
  // Overlapping matches count too, because the search resumes one character after each match.
  static int count(const std::string& text, const std::string& line) {
    int n = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  }

  std::FILE* _log = nullptr;
};

TEST_F(HostWindowTest, BecomesVisibleWithTheFirstFrameAndKeepsTheViewFillingIt) {
  FakeViewController* view = nullptr;
  // MakeFakeFactory stores the controller it creates in view, so the test can inspect the fake
  // after creation.
  CustomHostWindow window(project(), MakeFakeFactory({}, &view));
  ASSERT_TRUE(window.CreateTopLevel(L"Tavrello", Point{10, 10}, Size{1280, 720}));
  ASSERT_NE(view, nullptr);

  // The window stays hidden until the engine draws its first frame; that frame arrives through the
  // message loop, hence pumpUntil.
  EXPECT_FALSE(IsWindowVisible(window.GetHandle())) << "shown before the first frame";
  EXPECT_EQ(GetParent(view->view()), window.GetHandle());
  ASSERT_TRUE(pumpUntil([&] { return IsWindowVisible(window.GetHandle()) != FALSE; }));
  EXPECT_EQ(view->framesDrawn(), 1);

  wchar_t title[64] = {};
  GetWindowTextW(window.GetHandle(), title, 64);
  EXPECT_STREQ(title, L"Tavrello");

  // The plugins, in their order.
  const std::vector<std::string> expected(kPluginNames.begin(), kPluginNames.end());
  // The engine must receive exactly the plugins named in kPluginNames, in that order.
  EXPECT_EQ(view->fakeEngine()->plugins, expected);

  // After a resize to 640 by 480, the child view's client area must match the parent's in both
  // width and height.
  SetWindowPos(window.GetHandle(), nullptr, 0, 0, 640, 480, SWP_NOZORDER | SWP_NOACTIVATE);
  RECT client{};
  RECT child{};
  GetClientRect(window.GetHandle(), &client);
  GetClientRect(view->view(), &child);
  EXPECT_EQ(child.right - child.left, client.right - client.left);
  EXPECT_EQ(child.bottom - child.top, client.bottom - client.top);

  // The engine answers the messages it claims; WM_FONTCHANGE reaches it as a font reload.
  view->claimedMessage = WM_APP + 7;
  // A message the fake engine claims is answered by the engine, and its 42 is what SendMessageW
  // returns rather than default processing.
  EXPECT_EQ(SendMessageW(window.GetHandle(), WM_APP + 7, 0, 0), 42);
  // WM_FONTCHANGE must reach the engine as exactly one font reload.
  SendMessageW(window.GetHandle(), WM_FONTCHANGE, 0, 0);
  EXPECT_EQ(view->fakeEngine()->fontReloads, 1);
}

TEST_F(HostWindowTest, CreationFailsWithoutControllerEngineOrView) {
  // Each case gives FakeOptions that leave out the part named in its label; CreateTopLevel must
  // return false in all three.
  const struct {
    const char* name;
    tavrello::host::testing::FakeOptions options;
  } cases[] = {
      {"no controller", {true, true, true}},
      {"no engine", {false, true, false}},
      {"no view", {true, false, false}},
  };
  for (const auto& c : cases) {
    CustomHostWindow window(project(), MakeFakeFactory(c.options));
    EXPECT_FALSE(window.CreateTopLevel(L"Tavrello", Point{10, 10}, Size{200, 200})) << c.name;
  }
}

TEST_F(HostWindowTest, ClosingPostsQuitOnlyWhenAskedAndTheClassGoesWithTheLastWindow) {
  // Runs once without and once with SetQuitWhenClosed, so WM_QUIT is shown to be posted only when
  // asked for.
  for (bool quit : {false, true}) {
    {
      CustomHostWindow window(project(), MakeFakeFactory());
      ASSERT_TRUE(window.CreateTopLevel(L"Tavrello", Point{10, 10}, Size{200, 200}));
      window.SetQuitWhenClosed(quit);
      // Destroying the native window directly, not through the C++ object, must still clear its
      // handle and drop the view controller.
      DestroyWindow(window.GetHandle());
      EXPECT_EQ(window.GetHandle(), nullptr);
      EXPECT_EQ(window.view_controller(), nullptr) << "the engine stops with the window";
      MSG message;
      // Looks only for WM_QUIT and removes it, so a posted quit does not leak into the second
      // round.
      const bool gotQuit = PeekMessageW(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != FALSE;
      EXPECT_EQ(gotQuit, quit);
      if (gotQuit) {
        // The posted quit carries exit code 0.
        EXPECT_EQ(message.wParam, 0u);
      }
    }
    // Checked after the window's scope ends in both rounds, so the class registered again for the
    // second window must also be unregistered with it.
    WNDCLASSW info{};
    EXPECT_FALSE(GetClassInfoW(GetModuleHandleW(nullptr), Win32Window::WindowClassName().c_str(), &info));
  }
}

TEST_F(HostWindowTest, TitleBarFollowsTheAppsThemeSetting) {
  // A light-theme value of 0 means dark apps, so the single attribute call made at creation must
  // pass TRUE for this window.
  setLightTheme(0);
  CustomHostWindow window(project(), MakeFakeFactory());
  ASSERT_TRUE(window.CreateTopLevel(L"Tavrello", Point{10, 10}, Size{200, 200}));
  ASSERT_EQ(g_attributeCalls.size(), 1u);
  EXPECT_EQ(g_attributeCalls[0].window, window.GetHandle());
  // The attribute number is compared as the recorder received it.
  EXPECT_EQ(g_attributeCalls[0].attribute, 20u);
  EXPECT_EQ(g_attributeCalls[0].value, TRUE);

  setLightTheme(1);
  // A colorization change makes the window read the setting again; with the light value 1 it makes
  // a second call passing FALSE.
  SendMessageW(window.GetHandle(), WM_DWMCOLORIZATIONCOLORCHANGED, 0, 0);
  ASSERT_EQ(g_attributeCalls.size(), 2u);
  EXPECT_EQ(g_attributeCalls[1].value, FALSE);

  // An unreadable setting leaves the title bar alone.
  setLightTheme(std::nullopt);
  // With the value deleted there is no call, so the count stays at two.
  SendMessageW(window.GetHandle(), WM_DWMCOLORIZATIONCOLORCHANGED, 0, 0);
  EXPECT_EQ(g_attributeCalls.size(), 2u);
}

TEST_F(HostWindowTest, TheRealDarkModeAttributeIsAccepted) {
  // Puts the real setter back, so creation requests dark mode from the system itself and must
  // still succeed.
  SetWindowAttributeFunctionForTesting(nullptr);
  setLightTheme(0);
  CustomHostWindow window(project(), MakeFakeFactory());
  EXPECT_TRUE(window.CreateTopLevel(L"Tavrello", Point{10, 10}, Size{200, 200}));
}

TEST_F(HostWindowTest, CopyDataMessagesBecomeDeepLinks) {
  FakeViewController* view = nullptr;
  CustomHostWindow window(project(), MakeFakeFactory({}, &view));
  ASSERT_TRUE(window.CreateTopLevel(L"Tavrello", Point{10, 10}, Size{200, 200}));
  // Makes this the main window for the deep-link code, subclasses its window procedure and
  // registers the channel on the fake engine; the main window is cleared at the end of the test.
  SetMainWindow(&window);
  InstallDeepLinkWindowProc(window.GetHandle());
  RegisterDeepLinkChannel(*view->fakeEngine());

  // Wraps the bytes in a COPYDATASTRUCT and sends it synchronously; the result is the window
  // procedure's return value.
  auto send = [&](const void* data, DWORD size) {
    COPYDATASTRUCT block{};
    block.dwData = 7;  // not examined
    block.cbData = size;
    block.lpData = const_cast<void*>(data);
    return SendMessageW(window.GetHandle(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&block));
  };
  // 15 bytes cover the 14 characters and the terminating zero; each handled message returns 1.
  EXPECT_EQ(send("tavrello://ann", 15), 1);
  EXPECT_EQ(send("tavrello://bob", 15), 1);
  const auto& calls = view->fakeEngine()->invocations;
  ASSERT_EQ(calls.size(), 2u);
  // Each link becomes an onDeepLink call on the deep-link channel whose only argument is the url.
  EXPECT_EQ(calls[0].channel, kDeepLinkChannel);
  EXPECT_EQ(calls[0].method, "onDeepLink");
  EXPECT_EQ(calls[0].arguments, (MethodArguments{{"url", "tavrello://ann"}}));
  EXPECT_EQ(calls[1].arguments, (MethodArguments{{"url", "tavrello://bob"}}));
  // The latest link is also kept as pending, and the engine's getInitialLink call returns that
  // same value.
  EXPECT_EQ(PendingDeepLink(), "tavrello://bob");
  EXPECT_EQ(view->fakeEngine()->CallHost(kDeepLinkChannel, "getInitialLink")->value, "tavrello://bob");

  // No zero inside cbData: read only that far. No data: the empty link.
  send("tavrello://carolXYZ", 16);
  EXPECT_EQ(PendingDeepLink(), "tavrello://carol");
  // A null lpData with a nonzero size yields the empty link rather than a read.
  send(nullptr, 12);
  EXPECT_EQ(PendingDeepLink(), "");
  // Four WM_COPYDATA messages were sent, so four receipt lines must be logged.
  EXPECT_EQ(count(log(), "[Tavrello] Received WM_COPYDATA in window procedure\n"), 4);
  EXPECT_NE(log().find("[Tavrello] Processing deep link from window procedure: tavrello://ann\n"), std::string::npos);

  // Everything else still reaches the window: a resize moves the view.
  SetWindowPos(window.GetHandle(), nullptr, 0, 0, 300, 300, SWP_NOZORDER | SWP_NOACTIVATE);
  RECT client{};
  RECT child{};
  GetClientRect(window.GetHandle(), &client);
  GetClientRect(view->view(), &child);
  EXPECT_EQ(child.right, client.right);
  SetMainWindow(nullptr);
}

TEST_F(HostWindowTest, TheWindowSearchSkipsThisProcess) {
  CustomHostWindow window(project(), MakeFakeFactory());
  ASSERT_TRUE(window.CreateTopLevel(L"Tavrello", Point{10, 10}, Size{200, 200}));
  // The only window of this kind belongs to this process, which the search skips, so nothing is
  // found.
  EXPECT_EQ(FindExistingWindow(), nullptr);
}

}  // namespace
