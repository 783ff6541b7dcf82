#pragma once

#include <QPointer>
#include <QWidget>

namespace tavrello {

// A modal sheet rising from the bottom edge of `host`: white, top corners of radius 20, a drag
// handle, at most 9/16 of the host's height. Dragging it down, clicking outside or Escape closes
// it. Tab goes round the sheet's own controls; once closed, the focus returns to where it was.
class BottomSheet : public QWidget {
  Q_OBJECT
 public:
  BottomSheet(QWidget* host, QWidget* content);
  QWidget* panel() const { return _panel; }
  // Closes and deletes the sheet.
  void dismiss();

 Q_SIGNALS:
  void dismissed();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  bool focusNextPrevChild(bool next) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void place(int dragOffset = 0);

  QWidget* _panel;
  int _dragStart = -1;
  int _dragOffset = 0;
  bool _dismissed = false;
  QPointer<QWidget> _returnFocus;
};

}  // namespace tavrello
