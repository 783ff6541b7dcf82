#include "ui/screens/placeholder_screens.h"

#include "ui/navigation/navigator.h"
#include "ui/screens/settings/settings_routes.h"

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
  // Settings, about and the demo until the home screen's drawer and history panel exist.
  const QStringList entries{QStringLiteral("Settings"), QStringLiteral("About"),
                            QStringLiteral("Try the Interactive Demo")};
  for (int i = 0; i < entries.size(); ++i) {
    auto* button = new QPushButton(entries[i], this);
    button->setAccessibleName(entries[i]);
    layout->addWidget(button, 0, Qt::AlignHCenter);
    connect(button, &QPushButton::clicked, this, [this, onLogout, i]() {
      Navigator* navigator = Navigator::of(this);
      if (i == 0) openSettingsScreen(navigator, onLogout);
      else if (i == 1) openAboutScreen(navigator);
      else openDemoScreen(navigator);
    });
  }
  layout->addStretch(2);
}

}  // namespace tavrello
