#pragma once

#include "core/models/app_contact.h"

#include <QWidget>

#include <optional>

class QLabel;
class QToolButton;

namespace tavrello {

class AvatarCircle;

// The incoming-call card: the caller's avatar and name with decline and accept buttons. For
// assistive technology it is an alert that says who is calling; when shown it takes the focus to
// "Accept".
class CallNotification : public QWidget {
  Q_OBJECT

 public:
  CallNotification(const QString& callerUsername, const std::optional<AppContact>& contact,
                   QWidget* parent = nullptr);

  // "<caller> is calling": what a screen reader announces.
  QString announcement() const { return _announcement; }
  QToolButton* acceptButton() const { return _accept; }
  QToolButton* declineButton() const { return _decline; }

 Q_SIGNALS:
  void accepted();
  void declined();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QString _announcement;
  AvatarCircle* _avatar;
  QLabel* _name;
  QToolButton* _decline;
  QToolButton* _accept;
};

}  // namespace tavrello
