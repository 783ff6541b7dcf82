#pragma once

#include "core/calls/callback_dialog.h"
#include "core/calls/calls_manager.h"
#include "core/chat/chat_controller.h"
#include "core/home/home_controller.h"
#include "core/services/event_bus_service.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QAbstractButton;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace tavrello {

class CallAlerts;
class CallHistoryList;
class DesktopNotifier;
class HomeDrawer;
class CallButton;
class ChatScreenOpener;
class WebRTCService;

// What the home screen is built from. instances() wires the application's services; tests give
// their own pieces and may leave call control out.
struct HomeScreenDeps {
  HomeServices home;
  EventBusService* bus = nullptr;
  // The logged-in user's calls, owned by the shell; none leaves call control out.
  QPointer<CallsManager> calls;
  // The peer session the conversation reads and writes, and the conversation's services over it.
  WebRTCService* peer = nullptr;
  std::function<chat::ChatServices(WebRTCService&)> chatServices;
  // Opens the demo conversation.
  std::function<void(QWidget* home)> openDemo;
  // Opens the settings and about screens.
  std::function<void(QWidget* home, std::function<void()> onLogout)> openSettings;
  std::function<void(QWidget* home)> openAbout;
  // Notices outside the window while a call rings or a callback request arrives; none: no notices.
  DesktopNotifier* notifier = nullptr;
  static HomeScreenDeps instances(CallsManager* calls = nullptr);
};

// The screen after login: the peer input and call button, the call history, the drawer, the
// ringing overlays and the "Call Me" button. Its decisions live in HomeController and the
// shell's CallsManager, which it observes; this class only shows them.
class HomeScreen : public QWidget, public HomeView {
  Q_OBJECT
 public:
  HomeScreen(QString username, std::function<void()> onLogout, QWidget* parent = nullptr);
  HomeScreen(QString username, std::function<void()> onLogout, HomeScreenDeps deps, QWidget* parent = nullptr);
  ~HomeScreen() override;

  HomeController& home() { return *_home; }
  CallsManager* calls() const { return _deps.calls; }
  QLineEdit* peerInput() const { return _peerInput; }
  QAbstractButton* callButton() const;
  QPushButton* callMeButton() const { return _callMe; }
  QToolButton* menuButton() const { return _menu; }
  CallHistoryList* historyList() const { return _history; }
  CallAlerts* alerts() const { return _alerts; }
  HomeDrawer* drawer() const { return _drawer; }
  QWidget* outgoingOverlay() const { return _outgoing; }
  QWidget* incomingOverlay() const { return _incoming; }
  QWidget* content() const { return _content; }
  double callButtonScale() const;
  QString lastNotice() const { return _lastNotice; }

  void openDrawer();
  // The ringing overlay for `caller` (none: gone), as call control reports it.
  void showIncomingCall(const std::optional<QString>& caller, const std::optional<AppContact>& contact);

  // What the calls show.
  void refreshCall();
  void showNotice(const QString& text, NoticeKind kind, int milliseconds = 4000) override;
  void showUserNotFound(const QString& username);
  void showCallbackDialog(CallbackDialogRequest request);
  void showInfoDialog(const QString& title, const QString& body);

  // HomeView
  void historyChanged() override;
  void setCallButtonScale(double scale) override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void buildContent();
  void buildDrawer();
  void placeFloating();
  void subscribe();
  void observeCalls();
  QWidget* buildOutgoingCard(const Call& call);
  void showIncoming(const std::optional<QString>& caller, const std::optional<AppContact>& contact,
                    const QString& shown);
  void showSearchingDialog(const QString& name);
  void closeSearchingDialog();
  void openConversation(Call* call);
  void _startCall();
  void _handleCallSelected(const QString& username, std::optional<AppContact> contact, bool forceCall = false);
  void _showCallbackRequestDialog(const QString& username, std::optional<AppContact> contact,
                                  std::optional<QString> title = std::nullopt);
  QCoro::Task<void> _showActionDialog(QString username, std::optional<AppContact> contact);
  QCoro::Task<void> _deleteHistoryEntry(CallHistoryEntry entry);
  void _showQRDialog();
  QCoro::Task<void> _showClearHistoryDialog();
  QCoro::Task<void> _showLogoutDialog();
  void _showReportIssueDialog();
  QCoro::Task<void> _updateAvatar();
  void _showCallHelpDialog();
  // Starts a task the user asked for; a failure is logged and shown ("Something went wrong").
  void startUserTask(QCoro::Task<void> task, const QString& what);
  void refreshDrawerAvatar();

  QString _username;
  std::function<void()> _onLogout;
  HomeScreenDeps _deps;
  std::unique_ptr<HomeController> _home;
  CallAlerts* _alerts = nullptr;
  QWidget* _content = nullptr;
  QLineEdit* _peerInput = nullptr;
  QAction* _clearAction = nullptr;
  QAction* _helpAction = nullptr;
  QToolButton* _menu = nullptr;
  CallButton* _callButton = nullptr;
  CallHistoryList* _history = nullptr;
  QPushButton* _callMe = nullptr;
  HomeDrawer* _drawer = nullptr;
  QWidget* _incoming = nullptr;
  QWidget* _outgoing = nullptr;
  QPointer<QWidget> _searching;
  std::unique_ptr<ChatScreenOpener> _opener;
  QPointer<Call> _conversationCall;
  QString _shownIncoming;  // what the incoming and outgoing overlays were built for
  QString _shownOutgoing;
  QString _lastNotice;
  std::optional<int> _callbackSubscription;
  std::optional<int> _declinedSubscription;
  std::optional<QString> _declinedCaller;
  bool _wasInBackground = false;  // the caller whose notification a decline event removed
};

}  // namespace tavrello
