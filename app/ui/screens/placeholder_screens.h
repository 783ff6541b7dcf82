#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

namespace tavrello {

// Stand-ins for the login and home screens until the account and call screens exist. They keep
// the shell's contract: the login screen gets the login callback and the start-up error text,
// the home screen the user name and the logout callback.
class LoginScreen : public QWidget {
  Q_OBJECT
 public:
  LoginScreen(std::function<void(QString)> onLogin, std::optional<QString> errorText, QWidget* parent = nullptr);
};

class HomeScreen : public QWidget {
  Q_OBJECT
 public:
  HomeScreen(QString username, std::function<void()> onLogout, QWidget* parent = nullptr);
};

}  // namespace tavrello
