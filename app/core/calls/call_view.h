#pragma once

#include "core/models/app_contact.h"
#include "core/shell/navigator_handle.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace tavrello {

// What the callback request dialog shows and what its main button does.
struct CallbackDialogRequest {
  QString username;
  std::optional<AppContact> contact;
  bool receivedMode = false;
  std::optional<QString> body;   // the received message; none in compose mode
  std::optional<QString> title;  // overrides the default title
  // Run with the trimmed text when "Send" / "Call" is pressed; the dialog then closes.
  std::function<void(const QString&)> action;
};

// The screen that hosts a call controller. The controller decides; the view only shows. The
// overlays follow the controller's state: refreshCall() asks the view to redraw them from
// CallController::incomingCaller() and the event bus's outgoing call fields.
class CallView {
 public:
  virtual ~CallView() = default;

  virtual void refreshCall() = 0;
  virtual void showNotice(const QString& text, NoticeKind kind, int milliseconds = 4000) = 0;
  // Spinner with "Searching for <name>..."; cannot be dismissed by the user.
  virtual void showSearchingDialog(const QString& name) = 0;
  virtual void closeSearchingDialog() = 0;
  virtual void showUserNotFound(const QString& username) = 0;
  virtual void showCallbackDialog(CallbackDialogRequest request) = 0;
  // A dialog with one "OK" button.
  virtual void showInfoDialog(const QString& title, const QString& body) = 0;
  virtual QCoro::Task<void> bringToFront() = 0;
  // Pushes the conversation screen. When its route goes, by whatever means, the view calls
  // CallController::conversationClosed(); when the user hangs up there, returnToHome().
  virtual void openConversation(const QString& peer, std::optional<AppContact> contact) = 0;
  // Closes the conversation screen if it is on top.
  virtual void closeConversation() = 0;
  // Closes every route above the home screen.
  virtual void popToHome() = 0;
  // True when nothing is shown over the home screen.
  virtual bool isHomeOnTop() const = 0;
  // Reloads the history list.
  virtual void reloadHistory() = 0;
};

// What the resumed call needs from the root navigator: it outlives the home screen it replaces.
class RootView {
 public:
  virtual ~RootView() = default;
  virtual bool hasRoot() const = 0;
  // Replaces the whole stack with the conversation screen; `onHangup` is its hang-up action.
  virtual void showConversationAsRoot(const QString& peer, const AppContact& contact,
                                      std::function<void()> onHangup) = 0;
  // Replaces the whole stack with a home screen for the remembered user.
  virtual void showHomeAsRoot() = 0;
};

}  // namespace tavrello
