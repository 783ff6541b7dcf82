/*
 * Tests the scripted demo conversation on virtual time. DemoRig wires a DemoScript to recording
 * hooks and a fake view, listens to the changed signal and logs each newly added incoming word
 * with its elapsed time, so tests can advance the clock and assert exact appearance moments. The
 * timeline table drives user actions at fixed times. The other tests cover word expiry, speech
 * without emoji, the invite link and the auto-close timer, clipboard failure, the once-a-second
 * keyboard check, and the logging that stops after dispose.
 */
#include "core/chat/demo_script.h"
#include "log_capture.h"
#include "virtual_clock.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>

namespace tavrello::chat {
namespace {
using namespace std::chrono_literals;
using tavrello::testing::LogCapture;
using tavrello::testing::VirtualClock;

// The fake view keeps the copied text unless failClipboard makes copyToClipboard throw; closed
// counts closeDemo calls, and the keyboard check reads keysReachField.
struct FakeDemoView : DemoView {
  QString clipboard;
  QStringList notices;
  bool failClipboard = false;
  int closed = 0;
  bool keysReachField = true;
  int keyboardRestores = 0;
  bool keyboardReachesField() const override { return keysReachField; }
  void restoreKeyboard() override { ++keyboardRestores; }
  void copyToClipboard(const QString& text) override {
    if (failClipboard) throw std::runtime_error("no clipboard");
    clipboard = text;
  }
  void showNotice(const QString& text) override { notices << text; }
  void closeDemo() override { ++closed; }
};

// A demo on virtual time that records every scripted word with the moment it appeared.
struct DemoRig {
  // The hooks capture this and read speechOn and name on each call; script is declared after clock
  // and view, so it is destroyed before them.
  explicit DemoRig(bool speech = false, std::optional<QString> user = std::nullopt) : speechOn(speech), name(user) {
    DemoScript::Hooks hooks;
    hooks.speak = [this](const QString& text) { spoken << text; };
    hooks.logRemote = [this](const QString& text) { remote << text; };
    hooks.textToSpeech = [this]() { return speechOn; };
    hooks.username = [this]() -> QCoro::Task<std::optional<QString>> { co_return name; };
    // The invite link is this base followed by "demo" or the username, as the share test expects.
    hooks.callLinkBase = QStringLiteral("https://example.test/call/");
    script = std::make_unique<DemoScript>(hooks, &view, clock);
    // An entry is recorded only when the list grew since the last signal, taking the last word as
    // the new one; seen then follows the current size, including drops when words expire.
    QObject::connect(script.get(), &DemoScript::changed, [this]() {
      const QStringList& words = script->incomingWords();
      if (words.size() > seen) shown.emplace_back(elapsed(), words.last());
      seen = words.size();
    });
    // start is read before start() is called, so every elapsed time counts from the script's
    // start.
    start = clock.nowMs();
    script->start();
  }
  qint64 elapsed() const { return clock.nowMs() - start; }
  // Takes a time since start, not a delta: advanceTo(1350) at elapsed 500 advances 850 ms.
  void advanceTo(qint64 ms) { clock.advance(Milliseconds(ms - elapsed())); }
  bool shownAt(qint64 ms, const QString& word) const {
    for (const auto& [at, w] : shown) {
      if (at == ms && w == word) return true;
    }
    return false;
  }

  VirtualClock clock;
  FakeDemoView view;
  bool speechOn;
  std::optional<QString> name;
  QStringList spoken, remote;
  std::unique_ptr<DemoScript> script;
  std::vector<std::pair<qint64, QString>> shown;
  qsizetype seen = 0;
  qint64 start = 0;
};

// One table: what the user does and when, and what the script shows when.
TEST(DemoScript, Timeline) {
  enum Act { sendWord, keystroke };
  struct Case {
    const char* name;
    bool speech;
    std::map<qint64, Act> acts;
    std::vector<std::pair<qint64, QString>> words;  // must appear exactly then
    std::vector<std::pair<qint64, QString>> absent; // must not appear at or before then
    qint64 inviteAt;                                // 0: never within the run
    qint64 runUntil;
  };
  // Silent user: encouragements begin at 48050, 8000 ms after the intro ends at 40050, and cycle
  // every 8 s. A word at 41000 puts the explanation after 45000, and the invite follows 15550 ms
  // later with speech off or 9400 ms later with speech on. Keystrokes at 56500 and 57000 restart
  // the lines at 60000, so the "Type anything..." line due at 64050 never comes.
  const std::vector<Case> cases = {
      {"a silent user: the intro, then the encouragements every 8 s, cycling",
       false,
       {},
       {{500, "Hey!"},
        {1350, "welcome in 👋"},
        {3400, "Ready for something wild?"},
        {8350, "no send button."},
        {9550, "no bubbles."},
        {31150, "When it's gone, it's gone. 🔒"},
        {37150, "See for yourself"},
        {38000, "start typing..."},
        {48050, "Don't be shy..."},
        {56050, "Go ahead, try it!"},
        {120050, "Waiting for you..."},
        {128050, "Don't be shy..."}},
       {{48049, "Don't be shy..."}},
       0,
       130000},
      {"a word during the intro does not count; the first after it does (speech off: four stanzas)",
       false,
       {{20000, sendWord}, {41000, sendWord}},
       {{45500, "Pretty dope, right? ✨"}, {53900, "FYI-"}, {57650, "it's pretty cool! 🎤"}},
       {{60000, "Don't be shy..."}},
       41000 + 4000 + 15550,
       41000 + 4000 + 15550 + 200000},
      {"speech on: two stanzas and the button after 9400 ms",
       true,
       {{41000, sendWord}},
       {{45500, "Pretty dope, right? ✨"}, {50300, "Keep it real,"}},
       {{70000, "FYI-"}},
       41000 + 4000 + 9400,
       41000 + 4000 + 9400 + 200000},
      {"each word pushes the explanation back to 4 s after it",
       true,
       {{41000, sendWord}, {43000, sendWord}, {46000, sendWord}},
       {{50500, "Pretty dope, right? ✨"}},
       {{50499, "Pretty dope, right? ✨"}},
       46000 + 4000 + 9400,
       46000 + 4000 + 9400 + 200000},
      {"a typing pause restarts the lines 3 s after the last keystroke, from the first",
       false,
       {{56500, keystroke}, {57000, keystroke}},
       {{48050, "Don't be shy..."}, {56050, "Go ahead, try it!"}, {60000, "Don't be shy..."},
        {68000, "Go ahead, try it!"}},
       {{64050, "Type anything..."}},
       0,
       70000},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DemoRig rig(c.speech);
    // The stops are the union of act times, expected word times, the moments around the invite and
    // the 200 s auto-close, and the end of the run; std::set visits them in ascending order and
    // each at most once.
    std::set<qint64> stops;
    for (const auto& [at, act] : c.acts) stops.insert(at);
    for (const auto& [at, word] : c.words) stops.insert(at);
    // The invite must be off 1 ms before inviteAt and on at it, and the demo must close exactly
    // 200000 ms later, not 1 ms before.
    if (c.inviteAt) stops.insert({c.inviteAt - 1, c.inviteAt, c.inviteAt + 200000 - 1, c.inviteAt + 200000});
    stops.insert(c.runUntil);
    for (qint64 at : stops) {
      if (at > c.runUntil) continue;
      // The checks at a stop run after advancing, and the act at that time runs after the checks,
      // so anything an act schedules is judged only at later stops.
      rig.advanceTo(at);
      if (c.inviteAt && at == c.inviteAt - 1) EXPECT_FALSE(rig.script->showInviteButton());
      if (c.inviteAt && at == c.inviteAt) EXPECT_TRUE(rig.script->showInviteButton());
      if (c.inviteAt && at == c.inviteAt + 200000 - 1) EXPECT_EQ(rig.view.closed, 0);
      if (c.inviteAt && at == c.inviteAt + 200000) EXPECT_EQ(rig.view.closed, 1);
      if (auto act = c.acts.find(at); act != c.acts.end()) {
        if (act->second == sendWord) rig.script->_handleUserInput();
        else rig.script->_handleTypingStart();
      }
    }
    for (const auto& [at, word] : c.words) EXPECT_TRUE(rig.shownAt(at, word)) << word.toStdString() << " at " << at;
    for (const auto& [until, word] : c.absent) {
      // An absent entry forbids the word at any moment up to its limit, not only at one time.
      for (const auto& [at, w] : rig.shown) EXPECT_FALSE(w == word && at <= until) << word.toStdString() << " at " << at;
    }
    if (!c.inviteAt) EXPECT_FALSE(rig.script->showInviteButton());
    // Every case starts with the same remote log line.
    EXPECT_EQ(rig.remote.first(), "Interactive Demo Started");
  }
}

TEST(DemoScript, IntroEndsAt40050AndWordsLeaveAfter13Seconds) {
  DemoRig rig;
  // Words stay for 13000 ms: "Hey!" appears at 500, is still there at 13499 and is gone at 13500.
  rig.advanceTo(500 + 12999);
  EXPECT_TRUE(rig.script->incomingWords().contains("Hey!"));
  rig.advanceTo(500 + 13000);
  EXPECT_FALSE(rig.script->incomingWords().contains("Hey!"));
  rig.advanceTo(40049);
  EXPECT_FALSE(rig.script->introFinished());
  rig.advanceTo(40050);
  EXPECT_TRUE(rig.script->introFinished());
}

TEST(DemoScript, EmojiAreNotSpoken) {
  DemoRig rig;
  rig.advanceTo(1350);
  // Spoken text drops emoji and the space before them: "welcome in 👋" is spoken as "welcome in",
  // and an emoji-only line becomes empty.
  EXPECT_EQ(rig.spoken, (QStringList{"Hey!", "welcome in"}));
  EXPECT_EQ(withoutEmoji("The chat is yours ✨"), "The chat is yours");
  EXPECT_EQ(withoutEmoji("🔒"), "");
  EXPECT_EQ(withoutEmoji("no trace."), "no trace.");
}

TEST(DemoScript, InviteCopiesTheLinkAndRestartsTheAutoClose) {
  struct Case {
    std::optional<QString> user;
    const char* ends;
  };
  for (const Case& c : {Case{std::nullopt, "/call/demo"}, Case{QStringLiteral("ann"), "/call/ann"}}) {
    // Speech is on, so the invite appears at 41000 + 4000 + 9400 = 54400.
    DemoRig rig(true, c.user);
    LogCapture log;
    rig.advanceTo(41000);
    rig.script->_handleUserInput();
    rig.advanceTo(54400);
    ASSERT_TRUE(rig.script->showInviteButton());
    rig.advanceTo(100000);
    // Sharing at 100000 restarts the auto-close from the press: the demo is still open at 254400
    // and closes at 300000.
    rig.clock.run(rig.script->_shareApp());
    EXPECT_EQ(rig.view.clipboard,
              QStringLiteral("Check out Tavrello for secure fast & furious chats: https://example.test") + c.ends);
    EXPECT_EQ(rig.view.notices, QStringList{"Link copied to clipboard"});
    EXPECT_TRUE(rig.remote.contains("Interactive Demo Share button pressed"));
    EXPECT_TRUE(log.contains("Share button pressed"));
    // 200 s from the press, not from the button.
    rig.advanceTo(54400 + 200000);
    EXPECT_EQ(rig.view.closed, 0);
    rig.advanceTo(100000 + 200000);
    EXPECT_EQ(rig.view.closed, 1);
  }
}

TEST(DemoScript, ClipboardFailureAndDisposal) {
  DemoRig rig;
  rig.view.failClipboard = true;
  LogCapture log;
  // A throwing clipboard produces the failure notice and a logged error rather than an exception
  // out of _shareApp.
  rig.clock.run(rig.script->_shareApp());
  EXPECT_EQ(rig.view.notices, QStringList{"Failed to copy link to clipboard"});
  EXPECT_TRUE(log.containsPrefix("Error in _shareApp: "));

  rig.advanceTo(1000);
  const auto before = rig.shown.size();
  // After dispose no new words are recorded and the auto-close never fires, even 300 s in.
  rig.script->dispose();
  rig.advanceTo(300000);
  EXPECT_EQ(rig.shown.size(), before);
  EXPECT_EQ(rig.view.closed, 0);
}

// The once-a-second check brings the keyboard back only while it misses the field, and stops
// with the screen or when the settings screen opens on top.
TEST(DemoScript, KeyboardCheckRestoresOnlyAStrayKeyboard) {
  DemoRig rig;
  LogCapture log;
  rig.script->_startKeyboardVisibilityMonitoring();
  EXPECT_EQ(log.count(" *** Starting keyboard visibility monitoring"), 1);
  // Nothing is restored while the field has the keys; once it loses them, the tick at 4000 ms
  // restores once, and each later second adds one, giving 3 at 6000 ms.
  rig.clock.advance(3000ms);
  EXPECT_EQ(rig.view.keyboardRestores, 0);  // a field that has the keys keeps its word
  rig.view.keysReachField = false;
  rig.clock.advance(999ms);
  EXPECT_EQ(rig.view.keyboardRestores, 0);
  rig.clock.advance(1ms);
  EXPECT_EQ(rig.view.keyboardRestores, 1);
  rig.clock.advance(2000ms);
  EXPECT_EQ(rig.view.keyboardRestores, 3);

  rig.script->stopKeyboardVisibilityMonitoring();  // settings opened on top
  rig.clock.advance(5000ms);
  EXPECT_EQ(rig.view.keyboardRestores, 3);
  rig.script->_startKeyboardVisibilityMonitoring();  // back from settings
  // A second start must not add a timer, so one second later there is exactly one more restore.
  rig.script->_startKeyboardVisibilityMonitoring();  // twice: still one timer
  rig.clock.advance(1000ms);
  EXPECT_EQ(rig.view.keyboardRestores, 4);

  rig.script->dispose();
  // dispose also ends the keyboard monitoring.
  EXPECT_FALSE(rig.script->keyboardMonitoring());
  rig.clock.advance(5000ms);
  EXPECT_EQ(rig.view.keyboardRestores, 4);
}

TEST(DemoScript, LifecycleAndSurroundingsAreLoggedUntilDisposal) {
  DemoRig rig;
  LogCapture log;
  // Each Qt state is logged under the name paired with it here, with Suspended logged as
  // "detached"; dependenciesChanged logs the mobile flag, false in this test.
  const std::pair<Qt::ApplicationState, const char*> states[] = {
      {Qt::ApplicationInactive, "AppLifecycleState.inactive"},
      {Qt::ApplicationHidden, "AppLifecycleState.hidden"},
      {Qt::ApplicationSuspended, "AppLifecycleState.detached"},
      {Qt::ApplicationActive, "AppLifecycleState.resumed"},
  };
  for (const auto& [state, name] : states) rig.script->lifecycleChanged(state);
  rig.script->dependenciesChanged();
  QStringList expected;
  for (const auto& [state, name] : states) expected << QStringLiteral("******** DemoChatScreen didChangeAppLifecycleState: ") + name;
  expected << " *** DemoChatScreen didChangeDependencies _isMobile: false";
  EXPECT_EQ(log.lines(), expected);

  rig.script->dispose();
  log.clear();
  rig.script->lifecycleChanged(Qt::ApplicationActive);
  rig.script->dependenciesChanged();
  // After dispose, lifecycle and dependency events log nothing, and no scheduled word reaches
  // incomingWords.
  rig.advanceTo(60000);  // scheduled words after disposal are dropped
  EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join('\n').toStdString();
  EXPECT_TRUE(rig.script->incomingWords().isEmpty());
}

}  // namespace
}  // namespace tavrello::chat
