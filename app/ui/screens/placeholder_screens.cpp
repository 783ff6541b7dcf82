#include "ui/screens/placeholder_screens.h"

#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

namespace tavrello {

LoginScreen::LoginScreen(std::function<void(QString)> onLogin, std::optional<QString> errorText, QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("loginScreen"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(32, 32, 32, 32);
  layout->addStretch(1);
  auto* icon = new QLabel(this);
  icon->setPixmap(QPixmap(QStringLiteral(":/assets/icon.png")).scaled(96, 96, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  layout->addWidget(icon, 0, Qt::AlignHCenter);
  auto* title = new QLabel(QStringLiteral("Tavrello"), this);
  title->setStyleSheet(QStringLiteral("font-size: 28px; font-weight: 600;"));
  layout->addWidget(title, 0, Qt::AlignHCenter);
  layout->addSpacing(24);
  if (errorText) {
    auto* error = new QLabel(*errorText, this);
    error->setObjectName(QStringLiteral("startupError"));
    error->setWordWrap(true);
    error->setStyleSheet(QStringLiteral("color: white; background: #D32F2F; padding: 10px; border-radius: 8px;"));
    layout->addWidget(error);
    layout->addSpacing(12);
  }
  auto* name = new QLineEdit(this);
  name->setObjectName(QStringLiteral("usernameField"));
  name->setPlaceholderText(QStringLiteral("Username"));
  name->setMinimumHeight(40);
  layout->addWidget(name);
  auto* login = new QPushButton(QStringLiteral("Login"), this);
  login->setObjectName(QStringLiteral("loginButton"));
  login->setMinimumHeight(40);
  layout->addWidget(login);
  connect(login, &QPushButton::clicked, this, [name, onLogin]() {
    const QString username = name->text().trimmed();
    if (!username.isEmpty() && onLogin) onLogin(username);
  });
  layout->addStretch(2);
}

HomeScreen::HomeScreen(QString username, std::function<void()> onLogout, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("homeScreen"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(32, 32, 32, 32);
  layout->addStretch(1);
  auto* who = new QLabel(QStringLiteral("Logged in as ") + username, this);
  who->setObjectName(QStringLiteral("homeUser"));
  who->setStyleSheet(QStringLiteral("font-size: 20px;"));
  layout->addWidget(who, 0, Qt::AlignHCenter);
  auto* logout = new QPushButton(QStringLiteral("Logout"), this);
  logout->setObjectName(QStringLiteral("logoutButton"));
  layout->addWidget(logout, 0, Qt::AlignHCenter);
  connect(logout, &QPushButton::clicked, this, [onLogout]() {
    if (onLogout) onLogout();
  });
  layout->addStretch(2);
}

}  // namespace tavrello
