#pragma once

#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QString>
#include <QWidget>

#include <optional>

class QLineEdit;

namespace tavrello {

class Spinner;

class IconButton;

// The top bar of a pushed screen: a back arrow (the caller connects it) and the screen's title.
// `foreground` colours both for bars drawn over a picture; by default they follow the palette.
struct TitleBar {
  QWidget* bar;
  IconButton* back;
};
TitleBar makeTitleBar(const QString& title, QWidget* parent, const QColor& foreground = QColor());

// A flat button showing one icon of the set, with a round highlight when hovered, pressed or
// focused. Its colour follows the palette's text colour unless one is given.
class IconButton : public QToolButton {
  Q_OBJECT
 public:
  IconButton(const QString& icon, const QString& name, QWidget* parent = nullptr, int iconSize = 24);
  void setIconName(const QString& icon);
  const QString& iconName() const { return _icon; }
  void setColor(const QColor& color);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString _icon;
  QColor _color;
  int _iconSize;
};

// One icon of the set as a picture (not a control): drawn in the palette's text colour unless a
// colour is given, so it follows the theme.
class IconLabel : public QWidget {
  Q_OBJECT
 public:
  IconLabel(const QString& icon, int size, QWidget* parent = nullptr, const QColor& color = QColor());

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString _icon;
  QColor _color;
};

// A round button filled with one colour and a white icon: hang up, decline, accept.
class RoundIconButton : public QToolButton {
  Q_OBJECT
 public:
  RoundIconButton(const QString& icon, const QColor& fill, const QString& name, int diameter, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString _icon;
  QColor _fill;
};

// A dialog's text button: the primary colour, or red for an action that destroys something.
enum class ButtonRole { normal, destructive };
QPushButton* makeTextButton(const QString& label, QWidget* parent, ButtonRole role = ButtonRole::normal);

// A rounded surface in the window colour that groups content (cards, overlay panels).
class Card : public QWidget {
  Q_OBJECT
 public:
  explicit Card(QWidget* parent = nullptr, int radius = 16);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int _radius;
};

// Thin rounded scroll bars without arrows, for every scrolling list and page.
void styleScrollBars(QWidget* scrollArea);

// A dialog's heading and body text in the program's type sizes.
QLabel* makeDialogTitle(const QString& text, QWidget* parent);
QLabel* makeDialogText(const QString& text, QWidget* parent);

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
