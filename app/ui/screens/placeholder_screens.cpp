#include "ui/screens/placeholder_screens.h"

#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

namespace tavrello {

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
