#pragma once

#include "core/chat/shown_words.h"
#include "platform/clock.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace tavrello::chat {

// What the demo needs from the screen that shows it.
class DemoView {
 public:
  virtual ~DemoView() = default;
  // Puts the text on the system clipboard; throws on failure.
  virtual void copyToClipboard(const QString& text) = 0;
  // A floating notice that replaces any other (2 s).
  virtual void showNotice(const QString& text) = 0;
  // Leaves the demo (auto-close).
  virtual void closeDemo() = 0;
  // Whether the user's keys reach the hidden input field. On the desktop there is no on-screen
  // keyboard to watch: what can go astray is the field's input focus.
  virtual bool keyboardReachesField() const { return true; }
  // Gives the field a single space with the caret after it, focuses it and asks for text input.
  virtual void restoreKeyboard() {}
};

// The scripted peer of the tutorial conversation: the intro, the encouragements of a silent user,
// the explanation once the user has typed, the invite button and the auto-close, all on the clock.
class DemoScript : public QObject {
  Q_OBJECT

 public:
  struct Hooks {
    std::function<void(const QString&)> speak;         // the speech service (speaks only when on)
    std::function<void(const QString&)> logRemote;     // a log entry for the backend
    std::function<bool()> textToSpeech;                // the current speech setting
    std::function<QCoro::Task<std::optional<QString>>()> username;  // the remembered user name
    QString callLinkBase;                              // public call-link page, ending in "/"
  };

  static constexpr int kWordLifeMs = 13000;
  static constexpr int kEncouragementPeriodMs = 8000;
  static constexpr int kTypingPauseMs = 3000;
  static constexpr int kExplanationDelayMs = 4000;
  static constexpr int kAutoCloseMs = 200000;

  static QStringList encouragements();

  DemoScript(Hooks hooks, DemoView* view, Clock& clock = Clock::instance(), QObject* parent = nullptr);
  ~DemoScript() override;

  // Opening: logs the start and schedules the intro.
  void start();
  // The current word changed (a keystroke): pauses the encouragements.
  void _handleTypingStart();
  // The user sent a word or tapped a preset.
  void _handleUserInput();
  // The "Invite a friend" button.
  QCoro::Task<void> _shareApp();
  // Stops every timer; scheduled words are dropped from then on.
  void dispose();

  // Every second, brings the keyboard back to the hidden field when it no longer reaches it.
  void _startKeyboardVisibilityMonitoring();
  void stopKeyboardVisibilityMonitoring();
  bool keyboardMonitoring() const { return _keyboardTimer.isActive(); }

  // The application's lifecycle and the screen's surroundings only leave a log line.
  void lifecycleChanged(Qt::ApplicationState state);
  void dependenciesChanged();

  QStringList incomingWords() const { return _incomingWords.texts(); }
  const ShownWords& incomingWordList() const { return _incomingWords.words(); }
  const std::optional<QDateTime>& lastIncomingTime() const { return _lastIncomingTime; }
  bool introFinished() const { return _introFinished; }
  bool userInteracted() const { return _userInteracted; }
  bool explanationShown() const { return _explanationShown; }
  bool showInviteButton() const { return _showInviteButton; }
  int encouragementIndex() const { return _encouragementIndex; }

 Q_SIGNALS:
  // Something that is drawn changed (incoming words, the invite button).
  void changed();

 private:
  void addStanza(const QStringList& words, bool shortPauses = true);
  void addIncomingWord(const QString& word, int delayMs = 0);
  void showWord(const QString& word);
  void startEncouragements();
  void showExplanation();
  void startAutoCloseTimer();

  Hooks _hooks;
  DemoView* _view;
  Clock& _clock;
  bool _disposed = false;

  WordList _incomingWords;
  std::optional<QDateTime> _lastIncomingTime;
  int _scriptDelay = 0;
  bool _introFinished = false;
  bool _userInteracted = false;
  bool _explanationShown = false;
  bool _showInviteButton = false;
  int _encouragementIndex = 0;
  TimerHandle _encouragementTimer;
  TimerHandle _typingPauseTimer;
  TimerHandle _explanationTimer;
  TimerHandle _autoCloseTimer;
  TimerHandle _keyboardTimer;
  QList<TimerHandle> _scheduled;
};

// The name a lifecycle state is logged under, as the conversation screen logs it.
QString lifecycleStateName(Qt::ApplicationState state);

// The text without emoji (the conversation's emoji expression), trimmed: what speech reads.
QString withoutEmoji(const QString& text);

}  // namespace tavrello::chat
