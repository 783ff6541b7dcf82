#pragma once

#include "core/shell/shell_services.h"
#include "platform/clock.h"

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace tavrello {

class CallsManager;

// The shell's state and its start-up decision: automatic login of a remembered user, manual
// login and logout. The shell widget renders it and re-renders on `changed`. It owns the calls of
// the logged-in user: created at login (before the signaling registration of an automatic one,
// so that a pending call finds them), destroyed at logout.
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
  // The logged-in user's calls; none before login, after logout or without createCalls.
  CallsManager* calls() const { return _calls.get(); }

  // Manual login after a validated code: completes once the home screen is due, fails with the
  // backend's error (the login screen stays).
  QCoro::Task<void> login(QString username);
  // Logout: closes the signaling connection and returns to the login screen.
  void logout();

  static constexpr char kDesktopTokenPrefix[] = "jevdb-crhgodk-xzcjr-ebw-";

 Q_SIGNALS:
  void changed();
  // The calls were created or destroyed (none).
  void callsChanged(tavrello::CallsManager* calls);

 private:
  QCoro::Task<void> _initializeApp();
  QCoro::Task<void> _handleLogin(QString username);
  void _handleLogout();
  void _handleSettingsChanged();
  void setState(std::function<void()> change);
  // Makes the calls of `username` unless they exist already.
  void ensureCalls(const QString& username);
  void dropCalls();

  ShellServices _services;
  Clock& _clock;
  std::optional<QString> _username;
  bool _initialized = false;
  bool _connecting = false;
  std::optional<QString> _startupError;
  std::function<void()> _removeSettingsListener;
  std::unique_ptr<CallsManager> _calls;
};

}  // namespace tavrello
