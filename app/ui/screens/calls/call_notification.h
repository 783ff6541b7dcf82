#pragma once

#include "core/models/app_contact.h"

#include <QWidget>

#include <optional>

class QLabel;
class QToolButton;

namespace tavrello {

class AvatarCircle;

// The incoming-call card: the caller's avatar and name with decline and accept buttons.
class CallNotification : public QWidget {
  Q_OBJECT

 public:
  CallNotification(const QString& callerUsername, const std::optional<AppContact>& contact,
                   QWidget* parent = nullptr);

 Q_SIGNALS:
  void accepted();
  void declined();

 private:
  AvatarCircle* _avatar;
  QLabel* _name;
  QToolButton* _decline;
  QToolButton* _accept;
};

}  // namespace tavrello
