#pragma once

#include <QStringList>
#include <QWidget>

#include <functional>

class QScrollArea;
class QToolButton;

namespace tavrello {

// Fills `row` with one chip per preset word, then a "Settings" chip when `onSettings` is set.
// Whatever the row held before is removed. Chips take the keyboard focus only from Tab, so a
// click leaves it where it was.
void fillPresetRow(QWidget* row, const QStringList& words, const std::function<void(const QString&)>& onWord,
                   const std::function<void()>& onSettings);

// The preset chips in a row that scrolls sideways. When chips lie beyond an edge, that edge fades
// out under an arrow that scrolls further; a chip reached with Tab is scrolled into view.
class PresetStrip : public QWidget {
  Q_OBJECT

 public:
  explicit PresetStrip(QWidget* parent = nullptr);
  QWidget* row() const { return _row; }
  QToolButton* backArrow() const { return _back; }
  QToolButton* forwardArrow() const { return _forward; }
  void setWords(const QStringList& words, const std::function<void(const QString&)>& onWord,
                const std::function<void()>& onSettings);
  bool canScrollBack() const;
  bool canScrollForward() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void scrollBy(int direction);
  void refreshEdges();

  QScrollArea* _scroll;
  QWidget* _row;
  QToolButton* _back;
  QToolButton* _forward;
};

}  // namespace tavrello
