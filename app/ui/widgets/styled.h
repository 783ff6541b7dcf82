#pragma once

#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <optional>

class QLineEdit;
class QToolButton;

namespace tavrello {

class Spinner;

// The top bar of a pushed screen: a back arrow (the caller connects it) and the screen's title.
struct TitleBar {
  QWidget* bar;
  QToolButton* back;
};
TitleBar makeTitleBar(const QString& title, QWidget* parent);

// A filled button in the primary colour with rounded corners; while busy it shows a small white
// spinner in place of its text.
class FilledButton : public QPushButton {
  Q_OBJECT
 public:
  explicit FilledButton(const QString& text, QWidget* parent = nullptr, int radius = 16, int fontPixels = 16);
  void setBusy(bool busy);
  bool isBusy() const { return _busy; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  int _radius;
  bool _busy = false;
  Spinner* _spinner;
};

// A transparent button with a 1-pixel border in its text colour.
class OutlinedButton : public QPushButton {
  Q_OBJECT
 public:
  explicit OutlinedButton(const QString& text, QColor color, QWidget* parent = nullptr, int radius = 16,
                          int fontPixels = 16);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor _color;
  int _radius;
};

// A text field with a floating label, filled with the primary colour at 15 % and corners of
// radius 18, and its message under it.
class RoundedTextField : public QWidget {
  Q_OBJECT
 public:
  RoundedTextField(const QString& label, const QString& hint, QWidget* parent = nullptr);
  QLineEdit* edit() const { return _edit; }
  QString text() const;
  void setText(const QString& text);
  void setMessage(const std::optional<QString>& message);
  QString message() const;
  // For fields on a dark background: label and typed text in `color`.
  void setTextColor(const QColor& color);

 private:
  void restyle();

  QColor _textColor;
  QLabel* _label;
  QLineEdit* _edit;
  QLabel* _message;
};

// Red text centred on red at 10 % with a red border: the error box of the account screens.
class ErrorBox : public QLabel {
  Q_OBJECT
 public:
  explicit ErrorBox(QWidget* parent = nullptr);
  // Hidden when empty.
  void setError(const std::optional<QString>& text);
};

}  // namespace tavrello
