/*
 * Builds words from two input paths, changes of the hidden field's text and raw key presses, and
 * hands each finished word to the sendWord hook, keeping it on show for a fixed life. The field
 * path keeps _previousWords, the field text already sent, so each change yields only the word
 * after it; the key path appends to _currentWord without touching the field. Both paths restart
 * the auto-send timer and the typing markers, and dispose() sets a flag that pending callbacks
 * check.
 */
#include "core/chat/composer.h"

#include "core/util/emoji.h"
#include "platform/log.h"

namespace tavrello::chat {

namespace {
// Outgoing words stay shown as long as the longest animation lasts.
const Milliseconds kWordLife{AnimationSettings::getMaxAnimationDurationInMilliseconds()};

bool isWordMark(QChar c) {
  return c == u'.' || c == u',' || c == u'!' || c == u'?';
}
}  // namespace

Composer::Composer(Hooks hooks, ComposerField* field, Clock& clock, QObject* parent)
    : QObject(parent), _hooks(std::move(hooks)), _field(field), _clock(clock) {}

Composer::~Composer() { dispose(); }

void Composer::dispose() {
  _disposed = true;
  _wordTimer.cancel();
  _typingStopTimer.cancel();
  _typingRenewalTimer.cancel();
}

// True when the text ends in one of the listed whitespace kinds or in one of . , ! ?; false on
// empty text.
bool Composer::endsWordFinished(const QString& text) {
  if (text.isEmpty()) return false;
  const QChar last = text.back();
  return last == u' ' || last == u'\n' || last == QChar::ParagraphSeparator || last == QChar::LineSeparator ||
         isWordMark(last);
}

void Composer::textChanged(const QString& changedText) {
  if (_disposed) return;
  // A copy: sending changes the field, and the caller may have passed the field's own text.
  const QString text = changedText;
  _fieldText = text;
  if (text.isEmpty()) {
    _currentWord.clear();
    _previousWords.clear();
    _stopTyping();
    Q_EMIT changed();
    return;
  }
  // Example: with _previousWords "hi " and text "hi the", newPart is "the"; if earlier words were
  // edited so the text no longer starts with them, the whole text is the new part.
  const QString newPart =
      (!_previousWords.isEmpty() && text.startsWith(_previousWords)) ? text.mid(_previousWords.size()) : text;
  QString word = newPart.trimmed();
  if (_hooks.chatSettings().alwaysUppercase) word = word.toUpper();
  _currentWord = word;
  _resetWordTimer();
  if (!newPart.isEmpty()) _startTyping();
  Q_EMIT changed();

  // A single emoji is sent at once, without waiting for a separator.
  const bool loneEmoji = graphemeCount(word) == 1 && isEmojiCharacter(word);
  if (loneEmoji || endsWordFinished(text)) {
    _sendCurrentWord();
    // This replaces the _previousWords set inside _sendCurrentWord with the text as it came in, so
    // the next change is split against it.
    _previousWords = text;
    if (_field) _field->moveCaretToEnd();
  }
}

std::optional<SendOutcome> Composer::_sendCurrentWord() {
  if (_currentWord.isEmpty()) return std::nullopt;
  TLOG_CONTENT(lcChat, QStringLiteral(" *** Sending current word: ") + _currentWord);
  QString payload = _currentWord.trimmed();
  if (_hooks.chatSettings().alwaysUppercase) payload = payload.toUpper();
  const SendOutcome outcome = sendOutgoing(payload);
  _currentWord.clear();

  // A word ended by a mark, as in "hi.", gets a space appended to the field so the next typed text
  // starts a new word.
  if (!_fieldText.endsWith(u' ')) {
    setFieldText(_fieldText + u' ');
    _previousWords = _fieldText;
  }
  if (_field) _field->moveCaretToEnd();
  TLOG_CONTENT(lcChat, QStringLiteral("Previous words: ==>") + _previousWords + QStringLiteral("<=="));
  Q_EMIT changed();
  Q_EMIT wordSent(payload, outcome);
  return outcome;
}

SendOutcome Composer::sendOutgoing(const QString& payload) {
  const SendOutcome outcome = _hooks.sendWord ? _hooks.sendWord(payload) : SendOutcome::channelNotOpen;
  // Shown whatever became of it, as the user typed it.
  _outgoingWords << payload;
  _lastOutgoingTime = _clock.now();
  // This timer is not held in a handle, so only the _disposed check stops it after disposal.
  // removeOne drops the first equal entry, which is the oldest copy since every word lives equally
  // long.
  _clock.singleShot(kWordLife, this, [this, payload] {
    if (_disposed) return;
    _outgoingWords.removeOne(payload);
    Q_EMIT changed();
  });
  return outcome;
}

void Composer::setFieldText(const QString& text) {
  _fieldText = text;
  if (_field) _field->setFieldText(text);
}

void Composer::_resetWordTimer() {
  _wordTimer.cancel();
  const int delay = _hooks.generalSettings().autoSendDelay;
  // A delay of zero or less turns auto-send off.
  if (delay <= 0) return;
  _wordTimer = _clock.singleShot(Milliseconds(delay), this, [this] {
    if (_disposed || _isHangingUp) return;
    _sendCurrentWord();
  });
}

void Composer::_startTyping() {
  _typingStopTimer.cancel();
  // Restarted on each change, so the stop marker goes out kTypingStopDelay after the last change;
  // the start marker is sent only on the first, then renewed every kTypingRenewal while typing
  // lasts.
  _typingStopTimer = _clock.singleShot(kTypingStopDelay, this, [this] { _stopTyping(); });
  if (_isTyping) return;
  _isTyping = true;
  TLOG(lcChat, QStringLiteral("Sending initial typing start"));
  if (_hooks.sendMarker) _hooks.sendMarker(QString::fromLatin1(kTypingStart));
  _typingRenewalTimer.cancel();
  _typingRenewalTimer = _clock.periodic(kTypingRenewal, this, [this] {
    if (_disposed || _isHangingUp || !_isTyping) {
      TLOG(lcChat, QStringLiteral("Stopping renewal timer"));
      _typingRenewalTimer.cancel();
      return;
    }
    TLOG(lcChat, QStringLiteral("Sending renewal typing start"));
    if (_hooks.sendMarker) _hooks.sendMarker(QString::fromLatin1(kTypingStart));
  });
}

void Composer::_stopTyping() {
  _typingStopTimer.cancel();
  _typingRenewalTimer.cancel();
  if (!_isTyping) return;
  _isTyping = false;
  TLOG(lcChat, QStringLiteral("Sending typing stop"));
  if (_hooks.sendMarker) _hooks.sendMarker(QString::fromLatin1(kTypingStop));
}

void Composer::submit() {
  if (_disposed) return;
  _sendCurrentWord();
  if (_field) {
    _field->focusField();
    _field->moveCaretToEnd();
  }
}

void Composer::handleKeyEvent(const KeyPress& key) {
  if (_disposed) return;
  if (key.key == Qt::Key_Backspace) {
    // Backspace edits only the unsent word; words already sent stay.
    if (_currentWord.isEmpty()) return;
    _currentWord = withoutLastGrapheme(_currentWord);
    Q_EMIT changed();
    _resetWordTimer();
    return;
  }
  if (key.key == Qt::Key_Space || key.key == Qt::Key_Return || key.key == Qt::Key_Enter) {
    _sendCurrentWord();
    return;
  }
  QString label;
  if (key.key >= Qt::Key_A && key.key <= Qt::Key_Z) {
    // Letter keys report upper-case labels; Caps Lock is not taken into account.
    label = QChar(char16_t(key.key));
    if (!key.shift) label = label.toLower();
  } else {
    label = key.text;
  }
  // Keys producing no text, more than one grapheme or a control character are ignored.
  if (graphemeCount(label) != 1 || label.at(0).category() == QChar::Other_Control) return;
  if (_hooks.chatSettings().alwaysUppercase) label = label.toUpper();
  _currentWord += label;
  Q_EMIT changed();
  _resetWordTimer();
  _startTyping();
  // The mark stays in the word and sends it, so typing "hi!" sends "hi!".
  if (label.size() == 1 && isWordMark(label.at(0))) _sendCurrentWord();
}

void Composer::tapPreset(const QString& word) {
  if (_disposed) return;
  // The unfinished word is dropped, not sent; the field and the typing markers are left as they
  // are.
  _currentWord.clear();
  Q_EMIT changed();
  const SendOutcome outcome = sendOutgoing(word);
  Q_EMIT changed();
  Q_EMIT wordSent(word, outcome);
}

void Composer::cancelCurrentWord() {
  if (_disposed) return;
  _currentWord.clear();
  _wordTimer.cancel();
  // Putting back only the sent words also removes the unfinished part from the field.
  setFieldText(_previousWords);
  if (_field) {
    _field->moveCaretToEnd();
    _field->focusKeyListener();
    _field->focusField();
  }
  Q_EMIT changed();
}

void Composer::fieldLostFocus() {
  if (_disposed) return;
  setFieldText(QString());
  if (_field) _field->focusField();
}

}  // namespace tavrello::chat
