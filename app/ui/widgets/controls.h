#pragma once

#include <QComboBox>
#include <QSlider>
#include <QTabBar>
#include <QTabWidget>

namespace tavrello {

// A drop-down: a rounded field tinted with the primary colour, its choice and an arrow.
class DropDown : public QComboBox {
  Q_OBJECT
 public:
  explicit DropDown(const QString& name, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// A slider with a thin track that fills with the primary colour up to a round thumb, a dot per
// step. It keeps QSlider's keyboard and mouse handling.
class Slider : public QSlider {
  Q_OBJECT
 public:
  Slider(const QString& name, int steps, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// Tabs as text, the chosen one in the primary colour over an indicator line.
class TabBar : public QTabBar {
  Q_OBJECT
 public:
  explicit TabBar(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
  QSize tabSizeHint(int index) const override;
};

// A tab widget with the program's tab bar above its pages.
class TabWidget : public QTabWidget {
  Q_OBJECT
 public:
  explicit TabWidget(QWidget* parent = nullptr);
};

}  // namespace tavrello
