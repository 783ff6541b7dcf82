#pragma once

#include <QWidget>

class QLabel;

namespace tavrello {

// Brand-coloured start screen: the icon, a spinner and, while connecting, "Connecting as …".
class Splash : public QWidget {
  Q_OBJECT
 public:
  explicit Splash(QWidget* parent = nullptr);
  void setConnectingAs(const QString& username);  // empty hides the line

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QLabel* _icon;
  QLabel* _connecting;
};

}  // namespace tavrello
