#pragma once

#include <QObject>
#include <QPointer>

class QWidget;

namespace tavrello {

// Keyboard aids for the whole program, installed once on the application:
// - a ring round the focused control, shown once the user moves with the keyboard (Tab, arrows)
//   and gone again at the next mouse click: the styled controls draw little or no focus of their
//   own, and without it a keyboard user cannot tell where the next key goes;
// - Enter (or Return) presses a focused button, as Space does: outside dialogs Qt leaves Enter
//   to the window, and every button would need Space.
class KeyboardAids final : public QObject {
  Q_OBJECT
 public:
  // Installs the aids on the running QApplication (once; later calls return the same object).
  static KeyboardAids* install();
  ~KeyboardAids() override;

  // A control that draws its own focus, or is not seen at all, gets no ring.
  static void skipRing(QWidget* widget);

  // The ring, while it is shown; for tests.
  QWidget* ring() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  KeyboardAids();
  void follow(QWidget* focus);
  void place();
  void watchChain(QWidget* focus);
  void unwatchChain();

  bool _keyboard = false;
  bool _placing = false;
  QPointer<QWidget> _focus;
  QPointer<QWidget> _ring;
  QList<QPointer<QWidget>> _watched;
};

}  // namespace tavrello
