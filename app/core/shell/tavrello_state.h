#pragma once

#include "core/shell/shell_services.h"
#include "platform/clock.h"

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

namespace tavrello {

// The shell's state and its start-up decision: automatic login of a remembered user, manual
// login and logout. The shell widget renders it and re-renders on `changed`.
class TavrelloState : public QObject {
  Q_OBJECT
 public:
  explicit TavrelloState(ShellServices services, Clock& clock = Clock::instance(), QObject* parent = nullptr);
  ~TavrelloState() override;

  // Shell initialisation: starts the automatic login, listens to the settings, creates call control.
  // `listenToSettings` registers the settings listener and returns its removal.
  void initState(std::function<std::function<void()>(std::function<void()>)> listenToSettings);

  const std::optional<QString>& username() const { return _username; }
  bool initialized() const { return _initialized; }
  bool connecting() const { return _connecting; }
  const std::optional<QString>& startupError() const { return _startupError; }

  // Manual login after a validated code: completes once the home screen is due, fails with the
  // backend's error (the login screen stays).
  QCoro::Task<void> login(QString username);
  // Logout: closes the signaling connection and returns to the login screen.
  void logout();

  static constexpr char kDesktopTokenPrefix[] = "jevdb-crhgodk-xzcjr-ebw-";

 Q_SIGNALS:
  void changed();

 private:
  QCoro::Task<void> _initializeApp();
  QCoro::Task<void> _handleLogin(QString username);
  void _handleLogout();
  void _handleSettingsChanged();
  void setState(std::function<void()> change);

  ShellServices _services;
  Clock& _clock;
  std::optional<QString> _username;
  bool _initialized = false;
  bool _connecting = false;
  std::optional<QString> _startupError;
  std::function<void()> _removeSettingsListener;
};

}  // namespace tavrello
