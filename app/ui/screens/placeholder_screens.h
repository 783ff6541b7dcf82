#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

namespace tavrello {

// Stand-in for the home screen until the call screens exist. It keeps the shell's contract: the
// user name and the logout callback.
class HomeScreen : public QWidget {
  Q_OBJECT
 public:
  HomeScreen(QString username, std::function<void()> onLogout, QWidget* parent = nullptr);
};

}  // namespace tavrello
