/*
 * Implements the invisible text field that receives all typing on the conversation screen. Text
 * changes are emitted as userTextChanged unless the screen set the text itself through
 * setTextSilently(). Key handling turns Escape and plain Enter into signals, and makes Backspace
 * delete one whole grapheme. Focus changes are re-emitted with their reason so the screen can
 * decide whether to take the focus back.
 */
#include "ui/screens/chat/hidden_input.h"

#include <QKeyEvent>
#include <QMimeData>
#include <QTextBoundaryFinder>

namespace tavrello {

HiddenInput::HiddenInput(QWidget* parent) : QPlainTextEdit(parent) {
  setAccessibleName(QStringLiteral("Type a word"));
  setFrameShape(QFrame::NoFrame);
  // A zero-width caret and transparent text and base colours in both active and inactive states
  // keep the field invisible while it still has focus.
  setCursorWidth(0);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setContextMenuPolicy(Qt::NoContextMenu);
  setAttribute(Qt::WA_InputMethodEnabled);
  setUndoRedoEnabled(false);
  setTabChangesFocus(true);
  QPalette palette = this->palette();
  for (auto role : {QPalette::Text, QPalette::Base, QPalette::Highlight, QPalette::HighlightedText}) {
    palette.setColor(QPalette::Active, role, Qt::transparent);
    palette.setColor(QPalette::Inactive, role, Qt::transparent);
  }
  setPalette(palette);
  viewport()->setAutoFillBackground(false);
  setStyleSheet(QStringLiteral("background: transparent; border: none;"));
  connect(this, &QPlainTextEdit::textChanged, this, [this] {
    if (!_silent) Q_EMIT userTextChanged(toPlainText());
  });
}

void HiddenInput::setTextSilently(const QString& text) {
  // If the text is unchanged, setPlainText() is skipped and only the caret moves to the end.
  if (text == toPlainText()) {
    moveCaretToEnd();
    return;
  }
  // The flag covers the synchronous textChanged signal raised by setPlainText().
  _silent = true;
  setPlainText(text);
  _silent = false;
  moveCaretToEnd();
}

void HiddenInput::moveCaretToEnd() {
  QTextCursor cursor = textCursor();
  cursor.movePosition(QTextCursor::End);
  setTextCursor(cursor);
}

void HiddenInput::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    Q_EMIT escapePressed();
    return;
  }
  const bool plainEnter = (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
                          !(event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier));
  if (plainEnter) {
    Q_EMIT submitted();
    return;
  }
  // Backspace with a modifier, or with a selection, goes to the default handler.
  if (event->key() == Qt::Key_Backspace && event->modifiers() == Qt::NoModifier && !textCursor().hasSelection()) {
    QTextCursor cursor = textCursor();
    const QString text = toPlainText();
    const int position = cursor.position();
    // Swallowed at the start: nothing is deleted and the key is not passed on.
    if (position == 0) return;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.setPosition(position);
    // Finds the previous grapheme boundary, so a base letter with a combining accent (two UTF-16
    // units) is removed in one press.
    const qsizetype previous = finder.toPreviousBoundary();
    cursor.setPosition(static_cast<int>(previous < 0 ? 0 : previous), QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    setTextCursor(cursor);
    return;
  }
  QPlainTextEdit::keyPressEvent(event);
}

void HiddenInput::focusOutEvent(QFocusEvent* event) {
  QPlainTextEdit::focusOutEvent(event);
  Q_EMIT focusLost(event->reason());
}

void HiddenInput::focusInEvent(QFocusEvent* event) {
  QPlainTextEdit::focusInEvent(event);
  Q_EMIT focusGained();
}

void HiddenInput::insertFromMimeData(const QMimeData* source) {
  // Pasted text arrives as typed text: plain, in one change.
  if (source && source->hasText()) {
    // Any formatting in the pasted data is dropped.
    insertPlainText(source->text());
    return;
  }
  QPlainTextEdit::insertFromMimeData(source);
}

}  // namespace tavrello
