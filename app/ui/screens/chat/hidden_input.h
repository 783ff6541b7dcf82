#pragma once

#include <QPlainTextEdit>

namespace tavrello {

// The input the user types into without seeing it: transparent text, no caret, no frame. Its text
// changes (typing, pasting, input methods) drive composing; Enter is a submit; Backspace removes
// the whole previous user-perceived character; Tab moves to the screen's buttons (never a tab
// character) and Escape asks to end the call.
class HiddenInput : public QPlainTextEdit {
  Q_OBJECT

 public:
  explicit HiddenInput(QWidget* parent = nullptr);

  // The screen's own change: no userTextChanged() for it.
  void setTextSilently(const QString& text);
  void moveCaretToEnd();

 Q_SIGNALS:
  void userTextChanged(const QString& text);
  void submitted();
  void focusLost(Qt::FocusReason reason);
  void focusGained();
  void escapePressed();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void insertFromMimeData(const QMimeData* source) override;

 private:
  bool _silent = false;
};

}  // namespace tavrello
