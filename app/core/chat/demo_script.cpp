/*
 * Plays a timed, one-sided scripted conversation: start() schedules the intro words on the Clock,
 * marks the intro finished, and eight seconds later begins cycling encouragement lines. Typing
 * pauses the encouragements and resumes them after a quiet spell; real input stops them for good
 * and schedules an explanation, then an invite button and an auto-close. Each shown word is spoken
 * through the speak hook with emoji removed and fades after kWordLifeMs. Scheduled callbacks check
 * _disposed, and dispose() cancels the held timers.
 */
#include "core/chat/demo_script.h"

#include "core/util/emoji.h"
#include "platform/log.h"

#include <exception>

namespace tavrello::chat {

namespace {

// A group of words shown in sequence; shortPauses picks 850 ms instead of 1200 ms between its
// words.
struct Stanza {
  bool shortPauses;
  QStringList words;
};

// Built once on first use and shared by every DemoScript.
const QList<Stanza>& introScript() {
  static const QList<Stanza> script = {
      {true, {QStringLiteral("Hey!"), QStringLiteral("welcome in 👋")}},
      {true, {QStringLiteral("Ready for something wild?")}},
      {true, {QStringLiteral("This chat"), QStringLiteral("doesn't wait.")}},
      {false,
       {QStringLiteral("no send button."), QStringLiteral("no bubbles."), QStringLiteral("just raw,"),
        QStringLiteral("real-time vibes 💬")}},
      {false,
       {QStringLiteral("words appear,"), QStringLiteral("float,"), QStringLiteral("and fade—"),
        QStringLiteral("like a convo in your head.")}},
      {false, {QStringLiteral("no records,"), QStringLiteral("no logs,"), QStringLiteral("no trace.")}},
      {false,
       {QStringLiteral("Your conversation"), QStringLiteral("is real-time,"), QStringLiteral("encrypted,"),
        QStringLiteral("peer-to-peer.")}},
      {false, {QStringLiteral("When it's gone, it's gone. 🔒")}},
      {false, {QStringLiteral("Feel the flow."), QStringLiteral("Fast. Furious. Secure. ⚡")}},
      {true, {QStringLiteral("See for yourself"), QStringLiteral("start typing...")}},
  };
  return script;
}

bool isHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

// Drops keycap sequences, every surrogate pair and single code units isEmojiCharacter accepts,
// then trims, so what remains can be spoken; text made only of emoji gives an empty string.
QString withoutEmoji(const QString& text) {
  QString kept;
  kept.reserve(text.size());
  for (qsizetype i = 0; i < text.size();) {
    const char16_t c = text.at(i).unicode();
    // Keycaps: a digit, '#' or '*', an optional variation selector, then U+20E3.
    if (c >= u'#' && c <= u'9') {
      qsizetype end = i + 1;
      if (end < text.size() && text.at(end).unicode() == 0xFE0F) ++end;
      if (end < text.size() && text.at(end).unicode() == 0x20E3) {
        i = end + 1;
        continue;
      }
    }
    // Every pair of surrogates matches the expression, as do the single code units it lists.
    if (isHighSurrogate(c) && i + 1 < text.size() && isLowSurrogate(text.at(i + 1).unicode())) {
      i += 2;
      continue;
    }
    if (isEmojiCharacter(QString(text.at(i)))) {
      ++i;
      continue;
    }
    kept.append(text.at(i));
    ++i;
  }
  return kept.trimmed();
}

// A value outside the four listed cases is logged as its number.
QString lifecycleStateName(Qt::ApplicationState state) {
  switch (state) {
    case Qt::ApplicationSuspended: return QStringLiteral("AppLifecycleState.detached");
    case Qt::ApplicationHidden: return QStringLiteral("AppLifecycleState.hidden");
    case Qt::ApplicationInactive: return QStringLiteral("AppLifecycleState.inactive");
    case Qt::ApplicationActive: return QStringLiteral("AppLifecycleState.resumed");
  }
  return QString::number(static_cast<int>(state));
}

QStringList DemoScript::encouragements() {
  return {QStringLiteral("Don't be shy..."),    QStringLiteral("Go ahead, try it!"), QStringLiteral("Type anything..."),
          QStringLiteral("You there? 👋"),       QStringLiteral("Just start typing"), QStringLiteral("Give it a shot!"),
          QStringLiteral("Hello...?"),          QStringLiteral("Try saying hi!"),    QStringLiteral("The chat is yours ✨"),
          QStringLiteral("Waiting for you...")};
}

DemoScript::DemoScript(Hooks hooks, DemoView* view, Clock& clock, QObject* parent)
    : QObject(parent), _hooks(std::move(hooks)), _view(view), _clock(clock) {}

DemoScript::~DemoScript() { dispose(); }

void DemoScript::start() {
  if (_hooks.logRemote) _hooks.logRemote(QStringLiteral("Interactive Demo Started"));
  // Example: the first stanza, two words with short pauses, shows them at 500 ms and 1350 ms and
  // moves the delay to 2200 + 1200 = 3400 ms for the next stanza.
  _scriptDelay = 500;
  for (const Stanza& stanza : introScript()) addStanza(stanza.words, stanza.shortPauses);
  // The sum of all stanza delays: the moment the last intro word and its trailing pause are done.
  const int introEnd = _scriptDelay;
  _scheduled.append(_clock.singleShot(Milliseconds(introEnd), this, [this]() {
    if (_disposed) return;
    _introFinished = true;
    Q_EMIT changed();
  }));
  _scheduled.append(_clock.singleShot(Milliseconds(introEnd + 8000), this, [this]() {
    if (_disposed) return;
    _scriptDelay = 0;
    Q_EMIT changed();
    // startEncouragements returns early if the user has already interacted or the explanation is
    // showing.
    startEncouragements();
  }));
}

void DemoScript::addStanza(const QStringList& words, bool shortPauses) {
  for (const QString& word : words) {
    addIncomingWord(word, _scriptDelay);
    _scriptDelay += shortPauses ? 850 : 1200;
  }
  _scriptDelay += 1200;
}

void DemoScript::addIncomingWord(const QString& word, int delayMs) {
  // A zero or negative delay shows the word at once instead of through a timer.
  if (delayMs <= 0) {
    showWord(word);
    return;
  }
  _scheduled.append(_clock.singleShot(Milliseconds(delayMs), this, [this, word]() { showWord(word); }));
}

void DemoScript::showWord(const QString& word) {
  if (_disposed) return;
  _incomingWords.append(word);
  _lastIncomingTime = _clock.now();
  Q_EMIT changed();
  const QString spoken = withoutEmoji(word);
  if (!spoken.isEmpty() && _hooks.speak) _hooks.speak(spoken);
  // Fade timers are not kept in _scheduled, so dispose() cannot cancel them and they rely on the
  // _disposed check; removeOne takes the first equal word, which is the oldest since each lives
  // equally long.
  _clock.singleShot(Milliseconds(kWordLifeMs), this, [this, word]() {
    if (_disposed) return;
    _incomingWords.removeOne(word);
    Q_EMIT changed();
  });
}

void DemoScript::startEncouragements() {
  // Example: the first line shows at once and the timer continues at index 1; with ten lines the
  // index runs 1 to 9, wraps to 0 and repeats the cycle.
  _encouragementIndex = 0;
  if (_disposed || _explanationShown || _userInteracted || !_introFinished) return;
  _encouragementTimer.cancel();
  const QStringList lines = encouragements();
  showWord(lines[0]);
  _encouragementIndex = 1;
  _encouragementTimer = _clock.periodic(Milliseconds(kEncouragementPeriodMs), this, [this]() {
    if (_disposed || _explanationShown || _userInteracted) {
      _encouragementTimer.cancel();
      return;
    }
    const QStringList all = encouragements();
    showWord(all[_encouragementIndex]);
    _encouragementIndex = (_encouragementIndex + 1) % all.size();
  });
}

void DemoScript::_handleTypingStart() {
  if (_disposed) return;
  // Typing stops the lines at once; they come back only through the pause timer below, and not at
  // all once the user has interacted.
  _encouragementTimer.cancel();
  _encouragementTimer = TimerHandle();
  // Only the last keystroke's pause counts: an earlier one would restart the lines too soon.
  _typingPauseTimer.cancel();
  _typingPauseTimer = _clock.singleShot(Milliseconds(kTypingPauseMs), this, [this]() {
    if (_disposed || _userInteracted || _explanationShown || !_introFinished) return;
    startEncouragements();
  });
}

void DemoScript::_handleUserInput() {
  if (_disposed || !_introFinished || _explanationShown) return;
  // Set for good: later typing pauses and encouragement ticks see it and stay quiet.
  _userInteracted = true;
  _encouragementTimer.cancel();
  _encouragementTimer = TimerHandle();
  // Restarted on each input, so the explanation comes kExplanationDelayMs after the last one.
  _explanationTimer.cancel();
  _explanationTimer = _clock.singleShot(Milliseconds(kExplanationDelayMs), this, [this]() {
    if (_disposed || _explanationShown) return;
    showExplanation();
  });
}

void DemoScript::showExplanation() {
  _explanationShown = true;
  // Restarting at 500 makes the explanation's word delays count from now rather than from the
  // intro's start.
  _scriptDelay = 500;
  addStanza({QStringLiteral("Pretty dope, right? ✨"), QStringLiteral("It's like magic—"),
             QStringLiteral("no delays, no filters.")},
            false);
  addStanza({QStringLiteral("Keep it real,"), QStringLiteral("and don't forget to hit up a friend. 🚀")}, false);
  const bool speechOn = _hooks.textToSpeech && _hooks.textToSpeech();
  // The speech-mode hint is added only when the textToSpeech hook is missing or reports speech
  // off.
  if (!speechOn) {
    addStanza({QStringLiteral("FYI-"), QStringLiteral("check out our"), QStringLiteral("Text-To-Speech mode,")}, true);
    addStanza({QStringLiteral("it's pretty cool! 🎤")}, false);
  }
  // The invite button appears 500 ms after the last explanation stanza's pause and starts the
  // auto-close countdown.
  _scheduled.append(_clock.singleShot(Milliseconds(_scriptDelay + 500), this, [this]() {
    if (_disposed) return;
    _showInviteButton = true;
    Q_EMIT changed();
    startAutoCloseTimer();
  }));
}

void DemoScript::startAutoCloseTimer() {
  // Each call restarts the countdown, so sharing the link pushes the close back by the full
  // kAutoCloseMs.
  _autoCloseTimer.cancel();
  _autoCloseTimer = _clock.singleShot(Milliseconds(kAutoCloseMs), this, [this]() {
    if (_disposed) return;
    if (_view) _view->closeDemo();
  });
}

QCoro::Task<void> DemoScript::_shareApp() {
  TLOG(lcChat, QStringLiteral("Share button pressed"));
  if (_hooks.logRemote) _hooks.logRemote(QStringLiteral("Interactive Demo Share button pressed"));
  std::optional<QString> name;
  if (_hooks.username) {
    try {
      // A failing username lookup counts as no name, and both fall back to "demo".
      name = co_await _hooks.username();
    } catch (const std::exception&) {
      name.reset();
    }
  }
  // dispose() may have run while the lookup was awaited.
  if (_disposed) co_return;
  if (!name || name->isEmpty()) name = QStringLiteral("demo");
  const QString text =
      QStringLiteral("Check out Tavrello for secure fast & furious chats: ") + _hooks.callLinkBase + *name;
  startAutoCloseTimer();
  // An exception from copying is caught so the user gets a failure notice instead.
  try {
    TLOG(lcChat, QStringLiteral("Attempting to copy to clipboard on desktop"));
    if (_view) _view->copyToClipboard(text);
    if (_view) _view->showNotice(QStringLiteral("Link copied to clipboard"));
  } catch (const std::exception& error) {
    TLOG(lcChat, QStringLiteral("Error in _shareApp: ") + QString::fromUtf8(error.what()));
    if (_view) _view->showNotice(QStringLiteral("Failed to copy link to clipboard"));
  }
}

void DemoScript::_startKeyboardVisibilityMonitoring() {
  if (_disposed) return;
  TLOG(lcChat, QStringLiteral(" *** Starting keyboard visibility monitoring"));
  _keyboardTimer.cancel();
  // Checks once a second whether the keys still reach the field.
  _keyboardTimer = _clock.periodic(Milliseconds(1000), this, [this]() {
    if (_disposed) {
      _keyboardTimer.cancel();
      return;
    }
    // Only a field the keys no longer reach is reset: one that has them may hold a word in progress.
    if (_view && !_view->keyboardReachesField()) _view->restoreKeyboard();
  });
}

void DemoScript::stopKeyboardVisibilityMonitoring() {
  _keyboardTimer.cancel();
  _keyboardTimer = TimerHandle();
}

void DemoScript::lifecycleChanged(Qt::ApplicationState state) {
  if (_disposed) return;
  TLOG(lcChat, QStringLiteral("******** DemoChatScreen didChangeAppLifecycleState: ") + lifecycleStateName(state));
}

void DemoScript::dependenciesChanged() {
  if (_disposed) return;
  TLOG(lcChat, QStringLiteral(" *** DemoChatScreen didChangeDependencies _isMobile: false"));
}

void DemoScript::dispose() {
  // A second call does nothing, so the destructor running after an explicit dispose() repeats no
  // work.
  if (_disposed) return;
  _disposed = true;
  stopKeyboardVisibilityMonitoring();
  _encouragementTimer.cancel();
  _typingPauseTimer.cancel();
  _explanationTimer.cancel();
  _autoCloseTimer.cancel();
  for (TimerHandle& timer : _scheduled) timer.cancel();
  _scheduled.clear();
}

}  // namespace tavrello::chat
