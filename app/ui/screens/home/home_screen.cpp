/*
 * Builds and runs the home screen: the top row with the menu, the username field and the call
 * button, the call history, the floating Call Me button, the drawer, and two dim overlays for
 * incoming and outgoing calls. User actions go to a HomeController or to the CallsManager.
 * CallsManager signals drive refreshCall(), which rebuilds the overlays and the searching dialog
 * from the manager's current state. Dependencies arrive through HomeScreenDeps, with defaults from
 * the singletons. Coroutine actions started from buttons run through startUserTask, which turns a
 * failure into a notice, and they check a QPointer to the screen before acting after an await.
 */
#include "ui/screens/home/home_screen.h"

#include "core/alerts/call_alerts.h"
#include "core/calls/ringing_call.h"
#include "core/home/home_logic.h"
#include "core/net/image_loader.h"
#include "core/services/webrtc_service.h"
#include "core/util/detached.h"
#include "platform/log.h"
#include "ui/main/qt_file_picker.h"
#include "ui/main/window_front.h"
#include "ui/navigation/navigator.h"
#include "ui/screens/calls/call_notification.h"
#include "ui/screens/calls/callback_request_dialog.h"
#include "ui/screens/chat/chat_screen.h"
#include "ui/screens/home/call_history_list.h"
#include "ui/screens/home/home_dialogs.h"
#include "ui/widgets/icons.h"
#include "ui/screens/settings/settings_routes.h"
#include "ui/theme.h"
#include "ui/widgets/avatar_circle.h"
#include "ui/widgets/dialog.h"
#include "ui/widgets/pictures.h"
#include "ui/widgets/spinner.h"
#include "ui/widgets/styled.h"

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QToolButton>
#include <QVBoxLayout>

namespace tavrello {

// The round call button, drawn at the pulse's scale.
class CallButton : public QToolButton {
 public:
  // The widget is fixed at 60 px, while the circle is 48 px at scale 1, so pulses up to 60 / 48 =
  // 1.25 still fit.
  explicit CallButton(QWidget* parent) : QToolButton(parent) {
    setFixedSize(60, 60);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(QStringLiteral("Call"));
    setToolTip(QStringLiteral("Call"));
  }
  // Called from setCallButtonScale for the pulse; update() schedules the repaint at the new size.
  void setScale(double scale) {
    _scale = scale;
    update();
  }
  double scale() const { return _scale; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double diameter = 48 * _scale;
    const QRectF circle(width() / 2.0 - diameter / 2, height() / 2.0 - diameter / 2, diameter, diameter);
    QColor fill = palette().color(QPalette::Highlight);
    // darker(115) divides the brightness by 1.15, which shows the pressed state.
    if (isDown()) fill = fill.darker(115);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawEllipse(circle);
    // The default button look is not painted, so keyboard focus gets its own ring, 3 px outside
    // the circle.
    if (hasFocus()) {
      painter.setPen(QPen(palette().color(QPalette::WindowText), 2));
      painter.setBrush(Qt::NoBrush);
      painter.drawEllipse(circle.adjusted(-3, -3, 3, 3));
    }
    // The handset is half the circle's diameter at any scale.
    const double glyph = 24 * _scale;
    icons::paint(painter, QStringLiteral("call"), Qt::white,
                 QRectF(circle.center().x() - glyph / 2.0, circle.center().y() - glyph / 2.0, glyph, glyph));
  }

 private:
  double _scale = 1.0;
};

namespace {
// A layer over the whole window in black at 54 %, its content centred.
class DimLayer : public QWidget {
 public:
  explicit DimLayer(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setAlignment(Qt::AlignCenter);
  }
  void setContent(QWidget* content) {
    // Every previous item is removed. Its widget goes through deleteLater, so a card can be
    // replaced from inside one of its own signal handlers.
    while (auto* item = layout()->takeAt(0)) {
      if (item->widget()) item->widget()->deleteLater();
      delete item;
    }
    // A null content leaves the layer empty.
    if (content) layout()->addWidget(content);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0, 138));
  }
  void mousePressEvent(QMouseEvent*) override {}  // nothing under the overlay takes a click
};

// A window colour with lightness below 128 counts as a dark theme.
bool darkTheme(const QWidget* widget) { return widget->palette().color(QPalette::Window).lightness() < 128; }
QString backgroundPicture(const QWidget* widget) {
  return darkTheme(widget) ? QStringLiteral(":/assets/home_dark_bg.png") : QStringLiteral(":/assets/home_light_bg.png");
}
}  // namespace

HomeScreenDeps HomeScreenDeps::instances(CallsManager* calls) {
  HomeScreenDeps deps;
  deps.home = HomeServices::instances();
  deps.bus = &EventBusService::instance();
  deps.calls = calls;
  deps.peer = &WebRTCService::instance();
  // Each opener looks up the Navigator from the home widget at the moment it is called.
  deps.openDemo = [](QWidget* home) { openDemoScreen(Navigator::of(home)); };
  deps.openSettings = [](QWidget* home, std::function<void()> onLogout) {
    // Runs until the settings screen closes; nothing waits for it here.
    [[maybe_unused]] auto task = openSettingsScreen(Navigator::of(home), std::move(onLogout));
  };
  deps.openAbout = [](QWidget* home) { openAboutScreen(Navigator::of(home)); };
  // One for the program, released with the application object.
  static DesktopNotifier* const notifier = DesktopNotifier::create(qApp).release();
  deps.notifier = notifier;
  return deps;
}

// Delegates with the default dependencies from HomeScreenDeps::instances().
HomeScreen::HomeScreen(QString username, std::function<void()> onLogout, QWidget* parent)
    : HomeScreen(std::move(username), std::move(onLogout), HomeScreenDeps::instances(), parent) {}

HomeScreen::HomeScreen(QString username, std::function<void()> onLogout, HomeScreenDeps deps, QWidget* parent)
    : QWidget(parent), _username(std::move(username)), _onLogout(std::move(onLogout)), _deps(std::move(deps)) {
  setObjectName(QStringLiteral("homeScreen"));
  prefetchCoverPicture(backgroundPicture(this));  // decoded while the rest is built
  TLOG(lcHome, QStringLiteral("📱 HomeScreen: Initializing"));
  if (!_deps.home.pickImage) {
    // The shared_ptr keeps the picker alive as long as the lambda, and its copies, exist.
    auto picker = std::make_shared<QtFilePicker>();
    _deps.home.pickImage = [picker]() { return picker->pickImage(); };
  }
  // The controller receives this screen before any widget exists; the widgets are built next, and
  // the historyChanged() and refreshCall() calls at the end of the constructor bring them in line.
  _home = std::make_unique<HomeController>(_username, *this, _deps.home);
  buildContent();
  buildDrawer();
  // The overlays are created after the content and the drawer; placeFloating() raises them above
  // both.
  _incoming = new DimLayer(this);
  _incoming->setObjectName(QStringLiteral("incomingCallOverlay"));
  _incoming->hide();
  _outgoing = new DimLayer(this);
  _outgoing->setObjectName(QStringLiteral("outgoingCallOverlay"));
  _outgoing->hide();

  TLOG(lcHome, QStringLiteral("📱 HomeScreen: Initializing window manager for desktop"));
  // The window is shown and focused by the shell; here only the front seam is asked.
  TLOG(lcHome, QStringLiteral("📱 HomeScreen: Loading call history"));
  _home->loadCallHistory();
  // Alerts need both a calls manager and a notifier. Otherwise _alerts stays null, and every use
  // of it checks for that.
  if (_deps.calls && _deps.notifier) {
    // The accept and decline hooks hold a QPointer, so they do nothing once the manager is gone.
    QPointer<CallsManager> calls(_deps.calls);
    CallAlerts::Hooks hooks;
    hooks.windowActive = [this]() { return window()->isActiveWindow(); };
    hooks.raiseWindow = [this]() { bringWindowToFront(window()); };
    hooks.markWindow = [this]() {
      if (window()->windowHandle()) _deps.notifier->setWindow(window()->windowHandle());
      QApplication::alert(window());
    };
    // The one way a notification answers: the same as the overlay's buttons.
    hooks.accept = [calls]() {
      if (calls) acceptRingingCall(*calls);
    };
    hooks.decline = [calls]() {
      if (calls) declineRingingCall(*calls);
    };
    _alerts = new CallAlerts(*_deps.notifier, std::move(hooks), this);
  }
  TLOG(lcHome, QStringLiteral("📱 HomeScreen: Adding observers and listeners"));
  // Tracks leaving and returning to the foreground; a return refreshes the calls or the history.
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    // The first activation of the window is no return: the history is loading already.
    if (state != Qt::ApplicationActive) {
      _wasInBackground = true;
      return;
    }
    // Only a return after a real stay in the background counts.
    if (!_wasInBackground) return;
    _wasInBackground = false;
    // With a calls manager, the resume goes through it; without one, only the history is reloaded.
    if (_deps.calls) _deps.calls->appResumed();
    else _home->refreshHistory();
  });
  subscribe();
  TLOG(lcHome, QStringLiteral("📱 HomeScreen: Observing the calls"));
  observeCalls();
  TLOG(lcHome, QStringLiteral("📱 HomeScreen: Initialization complete"));
  // The initial sync: the loading state and the entries, then any call already in progress.
  historyChanged();
  refreshCall();
}

HomeScreen::~HomeScreen() {
  // Disconnected first, so no state-change lambda runs on a screen that is being torn down.
  disconnect(qGuiApp, nullptr, this, nullptr);
  if (_deps.calls) disconnect(_deps.calls, nullptr, this, nullptr);
  _home->dispose();
  if (_deps.bus) {
    // Only the subscriptions this screen actually took are cancelled.
    if (_callbackSubscription) _deps.bus->onCallbackRequested.cancel(*_callbackSubscription);
    if (_declinedSubscription) _deps.bus->onCallDeclined.cancel(*_declinedSubscription);
    // The next home screen subscribes again.
    _deps.bus->markSubscriptionActive(false);
  }
}

void HomeScreen::observeCalls() {
  CallsManager* calls = _deps.calls;
  if (!calls) return;
  connect(calls, &CallsManager::changed, this, &HomeScreen::refreshCall);
  connect(calls, &CallsManager::notice, this, &HomeScreen::showNotice);
  connect(calls, &CallsManager::userNotFound, this, &HomeScreen::showUserNotFound);
  // An unavailable callee turns into a callback request dialog titled "Unavailable".
  connect(calls, &CallsManager::unavailable, this, [this](QString username, std::optional<AppContact> contact) {
    _showCallbackRequestDialog(username, std::move(contact), QStringLiteral("Unavailable"));
  });
  // A received request opens the dialog in received mode, with the sender's optional message.
  connect(calls, &CallsManager::callbackRequestReceived, this,
          [this](QString username, AppContact contact, std::optional<QString> body) {
            CallbackDialogRequest request;
            request.username = username;
            request.contact = contact;
            request.receivedMode = true;
            request.body = std::move(body);
            QPointer<HomeScreen> self(this);
            // "Call" takes the call button's road: the self test and the history's contact.
            request.action = [self, username, contact](const QString&) {
              if (self) self->_handleCallSelected(username, contact, true);
            };
            showCallbackDialog(std::move(request));
          });
  connect(calls, &CallsManager::infoReceived, this, &HomeScreen::showInfoDialog);
  // History changes made by the calls reload the list through the controller.
  connect(calls, &CallsManager::historyChanged, this, [this]() { _home->refreshHistory(); });
  connect(calls, &CallsManager::conversationStarted, this, &HomeScreen::openConversation);
}

void HomeScreen::subscribe() {
  if (!_deps.bus) return;
  EventBusService& bus = *_deps.bus;
  // Only one home screen at a time holds the callback-request subscription: the bus flag is set
  // here and cleared by the destructor.
  if (!bus.hasActiveSubscription) {
    bus.markSubscriptionActive();
    QPointer<HomeScreen> self(this);
    _callbackSubscription = bus.onCallbackRequested.listen([self](const CallbackEvent& event) {
      if (!self) return;
      TLOG(lcHome, QStringLiteral("******************** Received callback request for: ") + event.username);
      self->_handleCallSelected(event.username, event.contact, true);
    });
  }
  QPointer<HomeScreen> self(this);
  // Every screen listens for declines, whether or not it holds the callback subscription.
  _declinedSubscription = bus.onCallDeclined.listen([self](const NoPayload&) {
    if (!self) return;
    TLOG(lcHome, QStringLiteral("***********Received call declined event"));
    Call* ringing = self->_deps.calls ? self->_deps.calls->ringing() : nullptr;
    // The declined peer is remembered, so refreshCall() hides its notification until the incoming
    // state clears.
    self->_declinedCaller = ringing ? std::optional<QString>(ringing->peer()) : std::nullopt;
    // Clearing the key forces the card to be rebuilt the next time it shows.
    self->_shownIncoming.clear();
    self->refreshCall();
  });
}

void HomeScreen::buildContent() {
  _content = new QWidget(this);
  auto* column = new QVBoxLayout(_content);
  column->setContentsMargins(8, 8, 8, 0);
  column->setSpacing(8);
  auto* top = new QHBoxLayout;
  top->setSpacing(8);
  const QColor text = palette().color(QPalette::Text);
  _menu = new IconButton(QStringLiteral("menu"), QStringLiteral("Open menu"), _content);
  connect(_menu, &QToolButton::clicked, this, &HomeScreen::openDrawer);
  top->addWidget(_menu);

  _peerInput = new QLineEdit(_content);
  _peerInput->setObjectName(QStringLiteral("peerInput"));
  _peerInput->setAccessibleName(QStringLiteral("Enter Tavrello username"));
  _peerInput->setPlaceholderText(QStringLiteral("Enter Tavrello username"));
  _peerInput->setMinimumHeight(48);
  QColor fill = palette().color(QPalette::Highlight);
  fill.setAlphaF(0.15);
  _peerInput->setStyleSheet(QStringLiteral("QLineEdit#peerInput { background: %1; border: none; border-radius: 18px;"
                                           " padding: 0 12px; font-size: 16px; }")
                                .arg(fill.name(QColor::HexArgb)));
  // Hidden at first; the textChanged slot shows it whenever the field is non-empty.
  _clearAction = _peerInput->addAction(icons::icon(QStringLiteral("clear"), text), QLineEdit::TrailingPosition);
  _clearAction->setToolTip(QStringLiteral("Clear"));
  _clearAction->setText(QStringLiteral("Clear"));
  _clearAction->setVisible(false);
  QAction* help = _peerInput->addAction(icons::icon(QStringLiteral("help_outline"), text), QLineEdit::TrailingPosition);
  _helpAction = help;
  help->setToolTip(QStringLiteral("How do calls work?"));
  help->setText(QStringLiteral("How do calls work?"));
  for (auto* button : _peerInput->findChildren<QToolButton*>()) {
    if (button->defaultAction()) button->setAccessibleName(button->defaultAction()->text());
    button->setFocusPolicy(Qt::TabFocus);  // Qt leaves a field's buttons to the mouse
  }
  connect(help, &QAction::triggered, this, &HomeScreen::_showCallHelpDialog);
  connect(_clearAction, &QAction::triggered, this, [this]() {
    // Blocking the field's signals keeps peerInputChanged from running for the clear; resetPulse()
    // is called directly instead.
    const QSignalBlocker block(_peerInput);
    _peerInput->clear();
    _clearAction->setVisible(false);
    _home->resetPulse();
  });
  connect(_peerInput, &QLineEdit::textChanged, this, [this](const QString& value) {
    _clearAction->setVisible(!value.isEmpty());
    _home->peerInputChanged(value);
  });
  // Enter starts the call exactly as the button does.
  connect(_peerInput, &QLineEdit::returnPressed, this, &HomeScreen::_startCall);
  top->addWidget(_peerInput, 1);

  _callButton = new CallButton(_content);
  connect(_callButton, &QToolButton::clicked, this, &HomeScreen::_startCall);
  top->addWidget(_callButton);
  column->addLayout(top);

  _history = new CallHistoryList(_deps.home.debugMode, _content);
  Clock* clock = _deps.home.clock;
  // The clock is resolved on every call; without an injected clock, Clock::instance() is used.
  _history->setNow([clock]() { return (clock ? *clock : Clock::instance()).now(); });
  column->addWidget(_history, 1);
  connect(_history, &CallHistoryList::tapped, this,
          [this](const CallHistoryEntry& entry) { _handleCallSelected(entry.username, entry.contact); });
  connect(_history, &CallHistoryList::callRequested, this,
          [this](const CallHistoryEntry& entry) { _handleCallSelected(entry.username, entry.contact, true); });
  connect(_history, &CallHistoryList::deleteRequested, this, [this](const CallHistoryEntry& entry) {
    startUserTask(_deleteHistoryEntry(entry), QStringLiteral("deleting a history entry"));
  });
  connect(_history, &CallHistoryList::callbackRequested, this,
          [this](const CallHistoryEntry& entry) { _showCallbackRequestDialog(entry.username, entry.contact); });
  connect(_history, &CallHistoryList::shareCallMe, this,
          [this]() { startUserTask(_home->shareCallMeLink(), QStringLiteral("_shareCallMeLink")); });
  connect(_history, &CallHistoryList::inviteFriends, this,
          [this]() { startUserTask(_home->shareApp(), QStringLiteral("_shareApp")); });
  connect(_history, &CallHistoryList::tryDemo, this, [this]() {
    // Without a demo opener, the user gets a "Coming soon..." notice.
    if (_deps.openDemo) _deps.openDemo(this);
    else showNotice(QStringLiteral("Coming soon..."), NoticeKind::info);
  });

  // The button is a child of the screen, not of _content, so placeFloating() can float it over the
  // list.
  _callMe = new QPushButton(icons::icon(QStringLiteral("share"), Qt::white), QStringLiteral("Call Me"), this);
  _callMe->setObjectName(QStringLiteral("callMeButton"));
  _callMe->setAccessibleName(QStringLiteral("Call Me"));
  _callMe->setToolTip(QStringLiteral("Share your personal call link"));
  _callMe->setCursor(Qt::PointingHandCursor);
  _callMe->setStyleSheet(QStringLiteral("QPushButton#callMeButton { background: palette(highlight); color: white;"
                                        " border: none; border-radius: 16px; padding: 0 20px; font-size: 15px;"
                                        " font-weight: 600; min-height: 56px; }"));
  connect(_callMe, &QPushButton::clicked, this,
          [this]() { startUserTask(_home->shareCallMeLink(), QStringLiteral("_shareCallMeLink")); });
}

void HomeScreen::buildDrawer() {
  // Entries appear in the order they are added here. In debug mode every addEntry and addDivider
  // call below does nothing.
  _drawer = new HomeDrawer(_deps.home.debugMode, _username, this);
  connect(_drawer, &HomeDrawer::avatarTapped, this,
          [this]() { startUserTask(_updateAvatar(), QStringLiteral("_updateAvatar")); });
  _drawer->addEntry(QStringLiteral("settings"), QStringLiteral("Settings"), [this]() {
    // Settings receives the logout callback, so a logout made there also reaches the shell.
    if (_deps.openSettings) _deps.openSettings(this, _onLogout);
  });
  _drawer->addEntry(QStringLiteral("delete"), QStringLiteral("Clear History"),
                    [this]() { startUserTask(_showClearHistoryDialog(), QStringLiteral("clearing the history")); });
  _drawer->addDivider();
  _drawer->addEntry(QStringLiteral("phone_android"), QStringLiteral("Get Tavrello Mobile"), [this]() { _showQRDialog(); });
  _drawer->addEntry(QStringLiteral("share"), QStringLiteral("Share Tavrello"),
                    [this]() { startUserTask(_home->shareApp(), QStringLiteral("_shareApp")); });
  _drawer->addEntry(QStringLiteral("call"), QStringLiteral("Send a \"Call Me\""),
                    [this]() { startUserTask(_home->shareCallMeLink(), QStringLiteral("_shareCallMeLink")); });
  _drawer->addDivider();
  _drawer->addEntry(QStringLiteral("info_outline"), QStringLiteral("About"), [this]() {
    if (_deps.openAbout) _deps.openAbout(this);
  });
  _drawer->addEntry(QStringLiteral("feedback"), QStringLiteral("Send Feedback"), [this]() { _showReportIssueDialog(); });
  _drawer->addEntry(QStringLiteral("logout"), QStringLiteral("Logout"),
                    [this]() { startUserTask(_showLogoutDialog(), QStringLiteral("logout")); });
}

void HomeScreen::refreshDrawerAvatar() {
  // The stored address is optional; it is passed on to the drawer only for the failure log.
  const std::optional<QString> stored = _deps.home.avatarUrl ? _deps.home.avatarUrl() : std::nullopt;
  Clock& clock = _deps.home.clock ? *_deps.home.clock : Clock::instance();
  const home::AvatarLook look = home::drawerAvatar(_username, stored, clock.nowMs());
  _drawer->setAvatar(look.letter, look.color, look.photo, stored.value_or(QString()));
}

void HomeScreen::openDrawer() {
  // The drawer does not open while the history is loading.
  if (_home->loading()) return;
  refreshDrawerAvatar();
  _drawer->open();
}

QAbstractButton* HomeScreen::callButton() const { return _callButton; }
double HomeScreen::callButtonScale() const { return _callButton->scale(); }

void HomeScreen::setCallButtonScale(double scale) { _callButton->setScale(scale); }

void HomeScreen::historyChanged() {
  const bool loading = _home->loading();
  // While loading the screen is an empty area: no list, no buttons, no drawer.
  _content->setVisible(!loading);
  if (!loading) _history->setEntries(_home->history());
  // Whether Call Me shows depends only on the number of history entries.
  _callMe->setVisible(!loading && home::showsCallMe(int(_home->history().size())));
  // An open drawer is closed when loading starts, since the content it sits over is hidden.
  if (loading && _drawer->isOpen()) _drawer->close();
  placeFloating();
  update();
}

void HomeScreen::placeFloating() {
  _content->setGeometry(rect());
  _callMe->adjustSize();
  // Call Me sits 16 px from the bottom-right corner.
  _callMe->move(width() - _callMe->width() - 16, height() - _callMe->height() - 16);
  _callMe->raise();
  // The stacking order from the bottom is content, Call Me, the open drawer, the incoming layer,
  // then the outgoing layer, so call overlays cover the drawer.
  if (_drawer->isOpen()) _drawer->raise();
  _incoming->setGeometry(rect());
  _outgoing->setGeometry(rect());
  _incoming->raise();
  _outgoing->raise();  // the outgoing card lies above an incoming notification
}

void HomeScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The field check skips palette changes that arrive before buildContent has created it.
  if (event->type() != QEvent::PaletteChange || !_peerInput) return;
  // The theme changed: the field's icons take its text colour.
  const QColor text = palette().color(QPalette::Text);
  _clearAction->setIcon(icons::icon(QStringLiteral("clear"), text));
  _helpAction->setIcon(icons::icon(QStringLiteral("help_outline"), text));
}

void HomeScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeFloating();
}

void HomeScreen::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), palette().color(QPalette::Window));
  // While loading, only the window colour is painted; afterwards the background picture is drawn
  // over it at half opacity.
  if (_home->loading()) return;
  painter.setOpacity(0.5);
  paintCoverPicture(painter, backgroundPicture(this), rect());
}

// ---- calls ----

void HomeScreen::_startCall() {
  const QString name = _peerInput->text().trimmed();
  // A name that is empty after trimming starts nothing and leaves the pulse running.
  if (name.isEmpty()) return;
  _home->resetPulse();
  if (_deps.calls) _deps.calls->startCall(name);
}

void HomeScreen::_handleCallSelected(const QString& username, std::optional<AppContact> contact, bool forceCall) {
  // Without a tap-action setting, a tap calls.
  const HistoryTapAction setting = _deps.home.tapAction ? _deps.home.tapAction() : HistoryTapAction::call;
  switch (home::tapOutcome(setting, forceCall)) {
    case home::TapOutcome::call:
      _peerInput->setText(username);
      _startCall();
      return;
    case home::TapOutcome::requestCallback: return _showCallbackRequestDialog(username, std::move(contact));
    case home::TapOutcome::askEachTime:
      startUserTask(_showActionDialog(username, std::move(contact)), QStringLiteral("the call or callback choice"));
      return;
  }
}

void HomeScreen::_showCallbackRequestDialog(const QString& username, std::optional<AppContact> contact,
                                            std::optional<QString> title) {
  // A call without a title logs "null".
  TLOG(lcCalls, QStringLiteral("** Showing callback request dialog with title: ") + title.value_or(QStringLiteral("null")));
  CallbackDialogRequest request;
  request.username = username;
  request.contact = std::move(contact);
  request.title = std::move(title);
  QPointer<CallsManager> calls(_deps.calls);
  // The dialog's action sends the typed text as a callback request, if the manager still exists.
  request.action = [calls, username](const QString& text) {
    if (calls) calls->sendCallbackRequest(username, text);
  };
  showCallbackDialog(std::move(request));
}

QCoro::Task<void> HomeScreen::_showActionDialog(QString username, std::optional<AppContact> contact) {
  QPointer<HomeScreen> self(this);
  const QString title = QStringLiteral("What would you like to do with ") + username + QStringLiteral("?");
  QStringList choices;
  choices << QStringLiteral("Call") << QStringLiteral("Request Callback");
  const auto choice = co_await Dialog::choose(this, title, QString(), choices, QStringLiteral("Cancel"));
  // A cancelled dialog or a destroyed screen ends here.
  if (!self || !choice) co_return;
  // The choice is matched by its label: "Call" calls, and the only other choice requests a
  // callback.
  if (*choice == QLatin1String("Call")) {
    _peerInput->setText(username);
    _startCall();
  } else {
    _showCallbackRequestDialog(username, contact);
  }
}

// The overlays follow the calls: redrawn from CallsManager::overlays() at every change.
void HomeScreen::refreshCall() {
  CallsManager* calls = _deps.calls;
  const CallOverlays overlays = calls ? calls->overlays() : CallOverlays{};
  Call* ringing = calls ? calls->ringing() : nullptr;
  Call* current = calls ? calls->current() : nullptr;

  // Incoming: the caller's notification with accept and decline.
  std::optional<QString> caller = overlays.incoming;
  // Once no call is incoming, the declined caller is forgotten, so the next call from that peer
  // shows again.
  if (!caller) _declinedCaller.reset();
  // Example: declining "ann" sets _declinedCaller to "ann", and her notification stays hidden
  // while overlays.incoming still reads "ann".
  if (caller && caller == _declinedCaller) caller.reset();
  const std::optional<AppContact> contact = ringing ? ringing->contact() : std::nullopt;
  if (_alerts) _alerts->setRinging(caller, contact);
  // The key joins the session id and the contact name, so a contact found later rebuilds the card.
  showIncoming(caller, contact,
               ringing ? ringing->sessionId() + u'/' + (contact ? contact->name : QString()) : QString());

  // Outgoing: the callee's card with the hang-up button.
  if (overlays.outgoing && current) {
    const auto& contact = current->contact();
    // The outgoing key also includes the avatar path, so a newly found photo rebuilds the card.
    const QString shown = current->sessionId() + u'/' + (contact ? contact->name + contact->avatarPath.value_or(QString()) : QString());
    // The card is rebuilt only when the overlay is hidden or the key has changed.
    if (!_outgoing->isVisible() || _shownOutgoing != shown) {
      static_cast<DimLayer*>(_outgoing)->setContent(buildOutgoingCard(*current));
      _shownOutgoing = shown;
    }
    _outgoing->show();
  } else if (_outgoing->isVisible() || !_shownOutgoing.isEmpty()) {
    _outgoing->hide();
    static_cast<DimLayer*>(_outgoing)->setContent(nullptr);
    _shownOutgoing.clear();
  }

  // A searching dialog opens once, when searching starts with a current call. While searching
  // continues, the open dialog is left as it is.
  if (overlays.searching && !_searching && current) {
    showSearchingDialog(current->contact() ? current->contact()->name : current->peer());
  } else if (!overlays.searching) {
    closeSearchingDialog();
  }
  placeFloating();
}

void HomeScreen::showIncomingCall(const std::optional<QString>& caller, const std::optional<AppContact>& contact) {
  showIncoming(caller, contact, caller.value_or(QString()) + u'/' + (contact ? contact->name : QString()));
}

// `shown` names what the card is built for: a new call or a contact found later rebuilds it.
void HomeScreen::showIncoming(const std::optional<QString>& caller, const std::optional<AppContact>& contact,
                              const QString& shown) {
  // The card is created without a parent; setContent() reparents it into the layer's layout.
  if (caller) {
    if (!_incoming->isVisible() || _shownIncoming != shown) {
      auto* card = new CallNotification(*caller, contact);
      QPointer<CallsManager> manager(_deps.calls);
      // Accept and decline go straight to the manager, if it still exists.
      connect(card, &CallNotification::accepted, this, [manager]() {
        if (manager) manager->accept();
      });
      connect(card, &CallNotification::declined, this, [manager]() {
        if (manager) manager->decline();
      });
      static_cast<DimLayer*>(_incoming)->setContent(card);
      _shownIncoming = shown;
    }
    _incoming->show();
  } else if (_incoming->isVisible() || !_shownIncoming.isEmpty()) {
    _incoming->hide();
    static_cast<DimLayer*>(_incoming)->setContent(nullptr);
    _shownIncoming.clear();
  }
  placeFloating();
}

QWidget* HomeScreen::buildOutgoingCard(const Call& call) {
  const std::optional<AppContact>& contact = call.contact();
  const std::optional<QString> callee = call.peer();
  TLOG(lcCalls, QStringLiteral("Building outgoing call UI"));
  TLOG(lcCalls, QStringLiteral("Current contact: ") + (contact ? contact->name : QStringLiteral("null")));
  const bool hasPhoto = contact && contact->avatarPath && !contact->avatarPath->isEmpty();
  TLOG(lcCalls, QStringLiteral("Contact photo present: ") + (hasPhoto ? QStringLiteral("true") : QStringLiteral("false")));
  if (hasPhoto) TLOG(lcCalls, QStringLiteral("Photo avatarPath: ") + *contact->avatarPath);

  // The card and its holder have no parent until refreshCall() hands the holder to the outgoing
  // layer.
  auto* card = new Card(nullptr, 20);
  card->setObjectName(QStringLiteral("outgoingCard"));
  card->setMinimumWidth(260);
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(32, 32, 32, 24);
  column->setSpacing(16);
  const home::AvatarLook look = home::outgoingAvatar(contact, callee);
  auto* avatar = new AvatarCircle(80, card);
  avatar->setAccessibleName(QStringLiteral("Callee avatar"));
  avatar->setLetter(look.letter);
  avatar->setColor(look.color.value_or(Qt::transparent));
  if (look.photo) {
    const QString path = *look.photo;
    QPointer<AvatarCircle> circle(avatar);
    // The avatar is the loader's context object. A failure is logged and leaves the letter shown.
    ImageLoader::instance().load(QUrl(path), avatar, [circle, path](const QImage& image, const QString&) {
      if (image.isNull()) {
        TLOG(lcUi, QStringLiteral("Error loading avatar from: ") + path);
        return;
      }
      if (circle) circle->setImage(image);
    });
  }
  column->addWidget(avatar, 0, Qt::AlignHCenter);
  auto* name = new QLabel(home::outgoingCalleeName(contact, callee), card);
  name->setObjectName(QStringLiteral("calleeName"));
  QFont nameFont = name->font();
  nameFont.setPixelSize(22);
  nameFont.setWeight(QFont::DemiBold);
  name->setFont(nameFont);
  column->addWidget(name, 0, Qt::AlignHCenter);
  auto* hangup = new RoundIconButton(QStringLiteral("call_end"), theme::dangerColor(), QStringLiteral("Hang up"), 64, card);
  hangup->setObjectName(QStringLiteral("hangupButton"));
  QPointer<CallsManager> calls(_deps.calls);
  // Hang up cancels the call through the manager.
  connect(hangup, &QToolButton::clicked, this, [calls]() {
    if (calls) calls->cancel();
  });
  column->addWidget(hangup, 0, Qt::AlignHCenter);
  auto* holder = new QWidget;
  auto* margin = new QVBoxLayout(holder);
  // The 48 px margin keeps the card clear of the window edges.
  margin->setContentsMargins(48, 48, 48, 48);
  margin->addWidget(card);
  return holder;
}

void HomeScreen::showNotice(const QString& text, NoticeKind kind, int milliseconds) {
  // The text is kept even when there is no navigator to show it.
  _lastNotice = text;
  if (auto* navigator = Navigator::of(this)) navigator->showNotice(text, kind, milliseconds);
}

void HomeScreen::showSearchingDialog(const QString& name) {
  // Any earlier searching dialog is closed first, so at most one exists.
  closeSearchingDialog();
  auto* dialog = new QDialog(this);
  dialog->setModal(true);
  dialog->setAccessibleName(QStringLiteral("Searching"));
  // No close button: only closeSearchingDialog() ends it.
  dialog->setWindowFlag(Qt::WindowCloseButtonHint, false);
  auto* row = new QHBoxLayout(dialog);
  row->setContentsMargins(24, 24, 24, 24);
  row->addWidget(new Spinner(palette().color(QPalette::Highlight), dialog));
  row->addWidget(new QLabel(QStringLiteral("Searching for ") + name + QStringLiteral("..."), dialog), 1);
  // Escape must not dismiss it either.
  connect(dialog, &QDialog::rejected, dialog, [dialog]() { dialog->show(); });
  dialog->open();
  _searching = dialog;
}

void HomeScreen::closeSearchingDialog() {
  if (!_searching) return;
  // Disconnecting first removes the re-show hookup, so nothing brings the dialog back while it
  // waits for deletion.
  _searching->disconnect();
  _searching->hide();
  _searching->deleteLater();
  _searching = nullptr;
}

void HomeScreen::showUserNotFound(const QString& username) {
  const QString body = QStringLiteral("We couldn't find \"") + username +
                       QStringLiteral("\" on Tavrello.\n\nThis could mean:\n• They haven't signed up yet\n"
                                      "• They're using a different username\n• There's a typo in the username\n\n"
                                      "Want to invite them to Tavrello?");
  QPointer<Dialog> dialog = new Dialog(this, QStringLiteral("User Not Found"), body);
  dialog->addAction(QStringLiteral("Cancel"), std::nullopt);
  dialog->addAction(QStringLiteral("Invite to Tavrello"), QStringLiteral("invite"));
  QPointer<HomeScreen> self(this);
  connect(dialog, &QDialog::finished, this, [self, dialog, username]() {
    // Cancel's answer is empty, so only "Invite to Tavrello" counts as true here.
    const bool invite = dialog && dialog->answer();
    if (dialog) dialog->deleteLater();
    if (self && invite) self->_home->shareApp(username);
  });
  dialog->open();
}

void HomeScreen::showCallbackDialog(CallbackDialogRequest request) {
  // Only received requests raise an alert.
  if (_alerts && request.receivedMode) _alerts->callbackRequested(request.username, request.contact);
  auto* dialog = new CallbackRequestDialog(std::move(request), this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->open();
}

void HomeScreen::showInfoDialog(const QString& title, const QString& body) {
  auto* dialog = new Dialog(this, title, body);
  dialog->addAction(QStringLiteral("OK"), QStringLiteral("OK"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->open();
}

// The conversation of a call placed or answered here, over the home screen. A resumed call's
// conversation replaces the screens instead (the shell shows it).
void HomeScreen::openConversation(Call* call) {
  Navigator* navigator = Navigator::of(this);
  // Resumed calls, a null call, a missing navigator and a missing peer service all open nothing
  // here.
  if (!call || call->isResumed() || !navigator || !_deps.peer) return;
  // The opener is created once and reused for later conversations.
  if (!_opener) _opener = std::make_unique<ChatScreenOpener>(*navigator, _deps.chatServices);
  QPointer<CallsManager> calls(_deps.calls);
  QPointer<Call> guard(call);
  chat::ChatParams params;
  params.targetUsername = call->peer();
  params.sessionId = call->sessionId();
  // No contact: the conversation finds the peer in the history.
  params.onHangup = [calls, guard]() {
    if (calls && guard) calls->conversationEnded(guard);
  };
  _opener->openConversation(*_deps.peer, std::move(params));
  // Remembers which call the open conversation belongs to, so an older call ending does not close
  // a newer conversation.
  _conversationCall = call;
  if (ChatScreen* screen = _opener->screen()) {
    // Its route may go by other means (a logout from its settings): the call goes with it.
    connect(screen, &QObject::destroyed, this, [calls, guard]() {
      if (calls && guard) calls->conversationClosed(guard);
    });
  }
  connect(call, &Call::ended, this, [this, guard]() {
    // Closes the conversation only if the call that ended is still the one shown.
    if (_opener && _conversationCall == guard) _opener->closeConversation();
  });
}

// ---- history and drawer actions ----

QCoro::Task<void> HomeScreen::_deleteHistoryEntry(CallHistoryEntry entry) {
  QPointer<HomeScreen> self(this);
  const bool yes = co_await Dialog::ask(this, QStringLiteral("Delete Call History Entry"),
                                        home::deleteConfirmationText(entry), QStringLiteral("Delete"),
                                        QStringLiteral("Cancel"), ButtonRole::destructive);
  if (!self || !yes) co_return;
  // The controller is given only the entry's username.
  co_await _home->deleteHistoryEntry(entry.username);
}

void HomeScreen::_showQRDialog() {
  // The QR code encodes the mobile download page, derived from the web base address.
  auto* dialog = new QrDialog(home::mobileDownloadPage(_deps.home.webBase), this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->open();
}

QCoro::Task<void> HomeScreen::_showClearHistoryDialog() {
  QPointer<HomeScreen> self(this);
  QPointer<Dialog> dialog = new Dialog(
      this, QStringLiteral("Clear Call History"),
      QStringLiteral("Are you sure you want to clear all call history? This action cannot be undone."));
  // Cancel's empty answer makes the wait below return no answer.
  dialog->addAction(QStringLiteral("Cancel"), std::nullopt);
  // The working action keeps the dialog open after the click, until finishWork() is called.
  dialog->addWorkingAction(QStringLiteral("Clear"), QStringLiteral("Clear"), ButtonRole::destructive);
  dialog->open();
  const std::optional<QString> answer = co_await Dialog::waitForAnswer(dialog.data());
  if (self && answer) {
    // The dialog stays open while the stores are cleared and closes before the list reloads.
    // (A named local: g++ 12 may destroy temporaries of a co_await expression twice.)
    std::function<void()> cleared = [dialog]() {
      if (dialog) dialog->finishWork();
    };
    co_await _home->clearHistory(std::move(cleared));
  }
  // The dialog is deleted on every path, whether the history was cleared or not.
  if (dialog) dialog->deleteLater();
}

QCoro::Task<void> HomeScreen::_showLogoutDialog() {
  QPointer<HomeScreen> self(this);
  const bool yes = co_await Dialog::ask(this, QStringLiteral("Confirm Logout"),
                                        QStringLiteral("Are you sure you want to logout?"), QStringLiteral("Logout"),
                                        QStringLiteral("Cancel"), ButtonRole::destructive);
  if (!self || !yes) co_return;
  // The controller receives the screen's logout callback.
  co_await _home->logout(_onLogout);
}

void HomeScreen::_showReportIssueDialog() {
  QPointer<HomeScreen> self(this);
  // The controller is owned by the screen, so the sender checks self before using this raw
  // pointer.
  HomeController* controller = _home.get();
  auto* dialog = new FeedbackDialog(
      [self, controller](QString text) -> QCoro::Task<std::optional<QString>> {
        // With the screen gone, the sender reports no error; the success callback then shows
        // nothing, because it checks self too.
        if (!self) co_return std::nullopt;
        co_return co_await controller->sendFeedback(std::move(text));
      },
      [self]() {
        if (self) self->showNotice(QStringLiteral("Thank you for your report!"), NoticeKind::success);
      },
      [self](QString error) {
        if (self) self->showNotice(error, NoticeKind::failure);
      },
      this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->open();
}

QCoro::Task<void> HomeScreen::_updateAvatar() {
  QPointer<HomeScreen> self(this);
  const bool changed = co_await _home->updateAvatar();
  // The drawer avatar is redrawn only when the controller reports a change.
  if (self && changed) refreshDrawerAvatar();
}

void HomeScreen::startUserTask(QCoro::Task<void> task, const QString& what) {
  QPointer<HomeScreen> self(this);
  // The failure text is ignored; the screen shows a generic notice only if it still exists.
  startDetached(lcHome, std::move(task), what, [self](const QString&) {
    // No text of its own for this failure: the user is at least told that it did not work.
    if (self) self->showNotice(QStringLiteral("Something went wrong"), NoticeKind::failure);
  });
}

void HomeScreen::_showCallHelpDialog() {
  // The callbacks capture this. The dialog is a child of the screen, so it cannot outlive it.
  auto* dialog = new CallHelpDialog([this]() { startUserTask(_home->shareApp(), QStringLiteral("_shareApp")); },
                                    [this]() { startUserTask(_home->shareCallMeLink(), QStringLiteral("_shareCallMeLink")); },
                                    this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->open();
}

}  // namespace tavrello
