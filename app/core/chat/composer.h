#pragma once

#include "core/chat/payloads.h"
#include "core/chat/shown_words.h"
#include "core/models/settings.h"
#include "platform/clock.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace tavrello::chat {

// The hidden input field as composing sees it. Text set here is the screen's own change and must
// not come back through textChanged().
class ComposerField {
 public:
  virtual ~ComposerField() = default;
  virtual void setFieldText(const QString& text) = 0;
  virtual void moveCaretToEnd() = 0;
  virtual void focusField() = 0;
  virtual void focusKeyListener() = 0;
};

// A key press as the raw key listener reports it.
struct KeyPress {
  int key = 0;        // Qt::Key
  QString text;       // the text the key produced
  bool shift = false;
};

// Turns keystrokes and changes of the hidden input into words on the data channel, one payload
// per finished word, and brackets typing with start/stop markers.
class Composer : public QObject {
  Q_OBJECT

 public:
  struct Hooks {
    // The screen's onSendMessage: one word onto the data channel.
    std::function<SendOutcome(const QString&)> sendWord;
    // Markers go straight to the peer session.
    std::function<SendOutcome(const QString&)> sendMarker;
    std::function<GeneralSettings()> generalSettings;
    std::function<ChatSettings()> chatSettings;
  };

  static constexpr Milliseconds kTypingStopDelay{1500};
  static constexpr Milliseconds kTypingRenewal{3000};

  Composer(Hooks hooks, ComposerField* field, Clock& clock = Clock::instance(), QObject* parent = nullptr);
  ~Composer() override;

  // The input field's text changed by the user (typing, pasting, deleting).
  void textChanged(const QString& changedText);
  // Enter reported as a submit.
  void submit();
  // The raw key listener's path; never touches the field.
  void handleKeyEvent(const KeyPress& key);
  void tapPreset(const QString& word);
  void cancelCurrentWord();
  // The field's focus wrapper lost the focus: clear it and take the focus back.
  void fieldLostFocus();

  // Sends the current word; none when there was nothing to send.
  std::optional<SendOutcome> _sendCurrentWord();
  void _resetWordTimer();
  void _startTyping();
  void _stopTyping();

  // Stops the auto-send and renewal timers from acting (hang-up has begun).
  void setHangingUp() { _isHangingUp = true; }
  // The screen's own change of the field's text (not a user change).
  void setFieldText(const QString& text);
  // Cancels every timer (screen disposal). No stop marker is sent.
  void dispose();

  const QString& currentWord() const { return _currentWord; }
  const QString& previousWords() const { return _previousWords; }
  const QString& fieldText() const { return _fieldText; }
  QStringList outgoingWords() const { return _outgoingWords.texts(); }
  const ShownWords& outgoingWordList() const { return _outgoingWords.words(); }
  const std::optional<QDateTime>& lastOutgoingTime() const { return _lastOutgoingTime; }
  bool isTyping() const { return _isTyping; }

 Q_SIGNALS:
  // Something that is drawn changed (current word, outgoing words).
  void changed();
  // A word or preset went to the channel, with what became of it.
  void wordSent(const QString& payload, tavrello::chat::SendOutcome outcome);

 private:
  SendOutcome sendOutgoing(const QString& payload);
  static bool endsWordFinished(const QString& text);

  Hooks _hooks;
  ComposerField* _field;
  Clock& _clock;

  QString _currentWord;
  QString _previousWords;
  QString _fieldText;
  WordList _outgoingWords;
  bool _isTyping = false;
  bool _isHangingUp = false;
  bool _disposed = false;
  std::optional<QDateTime> _lastOutgoingTime;
  TimerHandle _wordTimer;
  TimerHandle _typingStopTimer;
  TimerHandle _typingRenewalTimer;
};

}  // namespace tavrello::chat
