#pragma once

#include "core/accounts/account_services.h"
#include "platform/clock.h"

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

namespace tavrello {

class ValidationView {
 public:
  virtual ~ValidationView() = default;
  // Busy, the error text or the countdown changed.
  virtual void render() = 0;
  // Closes the screen with the device UUID, or with nothing when the user gives up.
  virtual void close(std::optional<QString> result) = 0;
};

// The validation code screen's logic: the code check and the 30-second wait before another
// code may be asked for.
class ValidationFlow : public QObject {
  Q_OBJECT
 public:
  ValidationFlow(AccountServices services, QString username, ValidationCallback onValidated, ValidationView& view,
                 Clock& clock = Clock::instance(), QObject* parent = nullptr);
  ~ValidationFlow() override;

  const QString& username() const { return _username; }
  bool busy() const { return _busy; }
  const std::optional<QString>& errorText() const { return _errorText; }
  int secondsLeft() const { return _secondsLeft; }
  bool canAskAgain() const { return _canAskAgain; }
  QString askAgainText() const;
  bool askAgainEnabled() const { return _canAskAgain && !_busy; }

  // "Validate" or Enter with the field's text.
  QCoro::Task<void> submit(QString code);
  // "No code? Try again": back to the opener with no result.
  void askAgain();

 private:
  void _startCountdown();
  QCoro::Task<void> _handleSubmit(QString code);
  void update(std::function<void()> change);

  AccountServices _services;
  QString _username;
  ValidationCallback _onValidated;
  ValidationView& _view;
  Clock& _clock;
  bool _busy = false;
  std::optional<QString> _errorText;
  int _secondsLeft = 30;
  bool _canAskAgain = false;
  TimerHandle _timer;
};

}  // namespace tavrello
