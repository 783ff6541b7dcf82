/*
 * Builds the live conversation screen and connects it to ChatController, which it serves as the
 * view. Typing goes into HiddenInput and on to the controller's Composer. Each controller change
 * calls refresh(), which pushes words, avatar, icons, the current-word preview and the preset
 * chips into the child widgets and then lays them out. The screen keeps the keyboard focus inside
 * its own controls, caches its background per size and theme, and on destruction disposes the
 * controller before emitting closed(). ChatScreenOpener pushes the screen onto the navigator and
 * removes its route when the call ends.
 */
#include "ui/screens/chat/chat_screen.h"

#include "core/util/string_hash.h"
#include "platform/log.h"
#include "ui/navigation/navigator.h"
#include "ui/screens/chat/animations_container.h"
#include "ui/screens/chat/chat_dialogs.h"
#include "ui/screens/chat/hidden_input.h"
#include "ui/screens/chat/preset_row.h"
#include "ui/screens/chat/typing_indicator_avatar.h"
#include "ui/screens/settings/settings_routes.h"
#include "ui/theme.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/styled.h"
#include "ui/widgets/word_animation.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QInputMethod>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPaintEvent>
#include <QPainterPath>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QToolButton>

#include <memory>

namespace tavrello {

namespace {

// Pixel sizes for layoutBody(); the preset row's own height of 44 is set there.
constexpr int kTopBarHeight = 64;
constexpr int kInputHeight = 60;
constexpr int kPresetBottom = 20;
constexpr int kPreviewBottom = 50;
constexpr int kLongPressMs = 500;

// The colour depends only on the theme, so refresh() can call this on every change.
QIcon cancelIcon(bool dark) {
  // White at 80 % or black at 60 %, and the whole control at 60 %.
  const QColor colour = dark ? QColor(255, 255, 255, 122) : QColor(0, 0, 0, 92);
  return icons::icon(QStringLiteral("cancel"), colour);
}

// Turns Qt's application state into the string lifecycleChanged() takes; a state not listed gives
// an empty string.
QString stateName(Qt::ApplicationState state) {
  switch (state) {
    case Qt::ApplicationSuspended: return QStringLiteral("AppLifecycleState.detached");
    case Qt::ApplicationHidden: return QStringLiteral("AppLifecycleState.hidden");
    case Qt::ApplicationInactive: return QStringLiteral("AppLifecycleState.inactive");
    case Qt::ApplicationActive: return QStringLiteral("AppLifecycleState.resumed");
  }
  return {};
}

}  // namespace

// ---- current word ----

CurrentWordPreview::CurrentWordPreview(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TranslucentBackground);
  setAccessibleName(QStringLiteral("Current word"));
  _cancel = new QToolButton(this);
  _cancel->setAccessibleName(QStringLiteral("Cancel word"));
  _cancel->setToolTip(QStringLiteral("Cancel word"));
  _cancel->setFocusPolicy(Qt::NoFocus);
  _cancel->setAutoRaise(true);
  _cancel->setIconSize(QSize(22, 22));
  _cancel->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
  // Re-emitted as the widget's own signal, so the screen only has to connect to the preview.
  connect(_cancel, &QToolButton::clicked, this, &CurrentWordPreview::cancelled);
}

// Renders a new pixmap only when the word or settings differ, or when none exists yet; the size
// and cancel position are recomputed on every call.
void CurrentWordPreview::setWord(const QString& word, const ChatSettings& settings, bool dark) {
  const bool look = !(settings == _settings);
  _settings = settings;
  if (word != _word || look || _pixmap.isNull()) {
    _word = word;
    const QColor colour = QColor::fromRgba(settings.outgoingColor);
    // Bold text takes its own colour for the outline, so the configured outline colour is not
    // used.
    const QColor outline = settings.isBold ? colour : QColor::fromRgba(settings.outlineColor);
    _pixmap = word.isEmpty() ? QPixmap()
                             : WordAnimation::render(word, wordFont(settings.fontFamily, settings.fontSize), colour,
                                                     settings.isOutlined, settings.outlineSize, outline,
                                                     devicePixelRatioF());
  }
  _cancel->setIcon(cancelIcon(dark));
  setAccessibleDescription(word);
  const QSizeF size = _pixmap.isNull() ? QSizeF() : _pixmap.deviceIndependentSize();
  // Pixmap width, an 8 px gap, then the 30 px cancel button. For a 100×40 pixmap the widget is
  // 138×40 and the button sits at (108, 5). An empty word gives 38×30 with the button at (8, 0).
  const int width = static_cast<int>(size.width()) + 8 + 30;
  const int height = std::max(static_cast<int>(size.height()), 30);
  resize(width, height);
  _cancel->setGeometry(width - 30, (height - 30) / 2, 30, 30);
  update();
}

void CurrentWordPreview::paintEvent(QPaintEvent*) {
  if (_pixmap.isNull()) return;
  QPainter painter(this);
  const QSizeF size = _pixmap.deviceIndependentSize();
  // Drawn at the left edge, centred vertically within a widget that may be taller than the pixmap.
  painter.drawPixmap(QPointF(0, (height() - size.height()) / 2.0), _pixmap);
}

// ---- screen ----

ChatScreen::ChatScreen(chat::ChatParams params, chat::ChatServices services, WebRTCService* peer, Clock& clock,
                       QWidget* parent)
    : QWidget(parent), _clock(clock) {
  setAccessibleName(QStringLiteral("Conversation"));
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_OpaquePaintEvent);  // paintEvent covers every pixel with the background
  const QString target = params.targetUsername;

  _words = new AnimationsContainer(chat::DisplayVariant::conversation, clock, this);

  _topBar = new QWidget(this);
  _topBar->setAttribute(Qt::WA_TranslucentBackground);
  auto* bar = new QHBoxLayout(_topBar);
  bar->setContentsMargins(12, 8, 12, 8);
  _avatar = new TypingIndicatorAvatar(40, clock, _topBar);
  _avatar->setColor(avatarColorForText(target));
  _avatar->setFocusPolicy(Qt::NoFocus);
  _name = new QLabel(target, _topBar);
  QFont nameFont = _name->font();
  nameFont.setPointSizeF(nameFont.pointSizeF() * 1.25);
  nameFont.setBold(true);
  _name->setFont(nameFont);
  _speech = new IconButton(QStringLiteral("volume_up"), QStringLiteral("Toggle Text-to-Speech"), _topBar, 26);
  _speech->setToolTip(QStringLiteral("Toggle Text-to-Speech (Long press for settings)"));
  _speech->setFocusPolicy(Qt::TabFocus);  // a click leaves the focus in the hidden input
  _hangup = new RoundIconButton(QStringLiteral("call_end"), theme::dangerColor(), QStringLiteral("Hang up"), 48, _topBar);
  _hangup->setFocusPolicy(Qt::TabFocus);
  _verify = new IconButton(QStringLiteral("verified_user"), QStringLiteral("Verification code"), _topBar, 24);
  _verify->setToolTip(QStringLiteral("Verification code"));
  _verify->setFocusPolicy(Qt::TabFocus);
  bar->addWidget(_avatar);
  bar->addSpacing(8);
  bar->addWidget(_name);
  bar->addStretch();
  bar->addWidget(_verify);
  bar->addWidget(_speech);
  bar->addSpacing(8);
  bar->addWidget(_hangup);

  _preview = new CurrentWordPreview(this);
  _presets = new PresetStrip(this);

  _input = new HiddenInput(this);

  // The screen is passed as the controller's view, so every widget the controller touches through
  // ChatView must exist before this line.
  _controller = new chat::ChatController(std::move(params), std::move(services), this, clock, this);
  chat::Composer& composer = _controller->composer();
  connect(_input, &HiddenInput::userTextChanged, &composer, &chat::Composer::textChanged);
  connect(_input, &HiddenInput::submitted, &composer, &chat::Composer::submit);
  connect(_input, &HiddenInput::focusGained, this, [this] { _focusMovedByKeyboard = false; });
  connect(_input, &HiddenInput::escapePressed, this, [this] { _controller->_handleHangup(true); });
  // The focus-loss check is run on a zero-delay timer, after Qt has finished moving the focus. If
  // the field has the focus again by then, nothing is reported.
  connect(_input, &HiddenInput::focusLost, this, [this](Qt::FocusReason reason) {
    // Tab and Shift+Tab lead to the screen's buttons: the field lets them have the focus.
    if (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason) {
      _focusMovedByKeyboard = true;
      return;
    }
    // Otherwise the field takes the focus back at once; its text goes (the next text is taken
    // whole).
    if (_controller->isDisposed()) return;
    QTimer::singleShot(0, this, [this] {
      if (!_controller->isDisposed() && !_input->hasFocus()) _controller->composer().fieldLostFocus();
    });
  });
  connect(_preview, &CurrentWordPreview::cancelled, &composer, &chat::Composer::cancelCurrentWord);
  connect(_controller, &chat::ChatController::changed, this, &ChatScreen::refresh);
  connect(_controller, &chat::ChatController::peerTypingChanged, _avatar, &TypingIndicatorAvatar::setPeerTyping);
  connect(_controller, &chat::ChatController::incomingWordArrived, _words, &AnimationsContainer::announce);
  connect(_avatar, &AvatarCircle::clicked, this, &ChatScreen::openEnlargedAvatar);
  connect(_verify, &QToolButton::clicked, this, &ChatScreen::openVerificationCode);

  // A press starts this 500 ms timer. If it fires before release, the settings open and the
  // release does not toggle speech.
  _longPress = new QTimer(this);
  _longPress->setSingleShot(true);
  _longPress->setInterval(kLongPressMs);
  connect(_longPress, &QTimer::timeout, this, [this] {
    _longPressed = true;
    _controller->openSettings(QStringLiteral("TTS"));  // started, not awaited
  });
  connect(_speech, &QToolButton::pressed, this, [this] {
    _longPressed = false;
    _longPress->start();
  });
  connect(_speech, &QToolButton::released, this, [this] {
    _longPress->stop();
    if (!_longPressed) _controller->toggleSpeech();  // started, not awaited
  });
  connect(_hangup, &QAbstractButton::clicked, this, [this] { _controller->_handleHangup(true); });
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
          [this](Qt::ApplicationState state) { _controller->lifecycleChanged(stateName(state)); });

  // Fills the widgets from the controller's state before open() starts the link.
  refresh();
  _controller->open(peer);
  _input->setFocus();
}

ChatScreen::~ChatScreen() {
  // Children go in stacking order, which raise() changed: the input may outlive the controller,
  // and losing the focus while it goes must not reach it.
  QObject::disconnect(_input, nullptr, nullptr, nullptr);
  _controller->dispose();
  // Emitted after dispose(), so listeners see a controller that has already finished.
  Q_EMIT closed();
}

void ChatScreen::refresh() {
  const ChatSettings chat = _controller->chatSettings();
  const bool dark = theme::isDark(_controller->generalSettings().themeMode);
  _words->setWords(_controller->outgoingWords(), _controller->incomingWords(), chat);

  const auto& contact = _controller->contact();
  // Without a contact, the letter is the uppercased first character of the username; an empty name
  // gives an empty letter.
  const QString letter = contact ? contact->avatarLetter() : _controller->targetUsername().left(1).toUpper();
  _avatar->setLetter(letter);
  _avatar->setImageUrl(contact && contact->avatarPath ? *contact->avatarPath : QString());

  _speech->setIconName(_controller->isSpeechOn() ? QStringLiteral("volume_up") : QStringLiteral("volume_off"));
  // The code exists once the link is up; the shield comes with it.
  _verify->setVisible(_controller->verificationCode().has_value());
  const QString word = _controller->composer().currentWord();
  _preview->setWord(word, chat, dark);
  _preview->setVisible(!word.isEmpty());

  const QStringList presets = _controller->presetWords();
  const bool chip = _controller->showsSettingsChip();
  // The row has no layout until fillPresetRow() gives it one, so the first refresh always builds
  // it. This holds even when the list is empty and the chip flag keeps its default.
  if (presets != _presetWords || chip != _settingsChip || !_presets->row()->layout()) {
    _presetWords = presets;
    _settingsChip = chip;
    rebuildPresets();
  }
  layoutBody();
  update();
}

// The settings chip gets a handler only when the controller asks for it; an empty handler leaves
// the chip out.
void ChatScreen::rebuildPresets() {
  std::function<void()> onSettings;
  if (_settingsChip) onSettings = [this] { _controller->openSettings(QStringLiteral("Chat")); };
  _presets->setWords(_presetWords, [this](const QString& word) { _controller->composer().tapPreset(word); },
                     onSettings);
  // Tab order: the field, the shield, the speech toggle, hang-up, then the preset words; then round again.
  QWidget* previous = _input;
  for (QWidget* next : std::initializer_list<QWidget*>{_verify, _speech, _hangup}) {
    setTabOrder(previous, next);
    previous = next;
  }
  // Only direct QPushButton children count: these are the word chips and the settings chip.
  for (QWidget* chipWidget : _presets->row()->findChildren<QPushButton*>(QString(), Qt::FindDirectChildrenOnly)) {
    setTabOrder(previous, chipWidget);
    previous = chipWidget;
  }
}

QWidget* ChatScreen::presetRow() const { return _presets->row(); }
QToolButton* ChatScreen::speechButton() const { return _speech; }
QToolButton* ChatScreen::verificationButton() const { return _verify; }
QAbstractButton* ChatScreen::hangupButton() const { return _hangup; }

bool ChatScreen::focusNextPrevChild(bool next) {
  // Round the screen's own controls only: the focus never leaves the conversation.
  QList<QWidget*> chain{_input, _verify, _speech, _hangup};
  for (QWidget* chipWidget : _presets->row()->findChildren<QPushButton*>(QString(), Qt::FindDirectChildrenOnly)) {
    chain << chipWidget;
  }
  // A hidden shield or a disabled control drops out of the cycle.
  chain.removeIf([](QWidget* w) { return !w->isVisible() || !w->isEnabled(); });
  // While the screen itself is being hidden nothing of it can take the focus: let Qt move it on.
  if (chain.isEmpty()) return QWidget::focusNextPrevChild(next);
  const qsizetype at = chain.indexOf(focusWidget());
  const qsizetype count = chain.size();
  // Wraps both ways. With six entries, moving forward from index 5 goes to 0, and moving back from
  // 0 goes to (0+5)%6 = 5. If the current focus is outside the chain, both directions land on the
  // input.
  const qsizetype to = at < 0 ? 0 : (at + (next ? 1 : count - 1)) % count;
  chain[to]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  return true;
}

void ChatScreen::layoutBody() {
  _words->setGeometry(rect());
  _topBar->setGeometry(0, 0, width(), kTopBarHeight);
  const int rowHeight = 44;
  // For a height of 800, the preset row spans y 736–780, the input covers y 740–800, and the
  // preview's bottom edge is at 706.
  _presets->setGeometry(0, height() - kPresetBottom - rowHeight, width(), rowHeight);
  _preview->move((width() - _preview->width()) / 2, height() - kPreviewBottom - _preview->height() - rowHeight);
  _input->setGeometry(0, height() - kInputHeight, width(), kInputHeight);
  // Stacking, back to front: words, preview, presets, input; the top bar over all of them.
  _words->lower();
  // Raised before the presets, so the chips overlap the input's top strip and receive clicks
  // there.
  _input->raise();
  _presets->raise();
  _preview->raise();
  _topBar->raise();
}

// The cached pixmap is rebuilt only when its device-pixel size, the dark flag or the window colour
// changes.
void ChatScreen::paintEvent(QPaintEvent* event) {
  const bool dark = theme::isDark(_controller->generalSettings().themeMode);
  const qreal ratio = devicePixelRatioF();
  const QRgb window = palette().window().color().rgba();
  // The words repaint a band of the screen on every frame: the background is composed once per
  // size and theme, and each frame copies the band from it.
  if (_background.isNull() || _background.size() != size() * ratio || _backgroundDark != dark ||
      _backgroundWindow != window) {
    _background = QPixmap(size() * ratio);
    _background.setDevicePixelRatio(ratio);
    _backgroundDark = dark;
    _backgroundWindow = window;
    QPainter composer(&_background);
    composer.fillRect(rect(), palette().window());
    // Loaded once per process. A missing resource gives a null image, and then only the window
    // colour is drawn.
    static const QImage light(QStringLiteral(":/assets/light_bg.png"));
    static const QImage darkImage(QStringLiteral(":/assets/dark_bg.png"));
    const QImage& image = dark ? darkImage : light;
    if (!image.isNull()) {
      // Scaled to cover the whole widget and centred, so the overflow is cropped evenly. A
      // 1000×500 image on a 400×800 screen becomes 1600×800, drawn at x = −600.
      const QSizeF scaled = QSizeF(image.size()).scaled(size(), Qt::KeepAspectRatioByExpanding);
      composer.setOpacity(0.5);
      composer.setRenderHint(QPainter::SmoothPixmapTransform);
      composer.drawImage(QRectF(QPointF((width() - scaled.width()) / 2, (height() - scaled.height()) / 2), scaled),
                         image);
    }
  }
  QPainter painter(this);
  const QRect dirty = event->rect();
  // The source rectangle is in device pixels: at ratio 2, a dirty rect (10,20,30,40) copies from
  // (20,40,60,80).
  painter.drawPixmap(dirty, _background,
                     QRectF(dirty.x() * ratio, dirty.y() * ratio, dirty.width() * ratio, dirty.height() * ratio));
}

void ChatScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutBody();
}

void ChatScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  _input->setFocus();
}

// Only keys sent to the screen itself arrive here, for example after focusKeyListener(); keys
// typed in the hidden input are handled by the input.
void ChatScreen::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    _controller->_handleHangup(true);  // asks first when the settings say so
    return;
  }
  _controller->composer().handleKeyEvent(
      chat::KeyPress{event->key(), event->text(), (event->modifiers() & Qt::ShiftModifier) != 0});
}

void ChatScreen::openEnlargedAvatar() {
  const auto& contact = _controller->contact();
  if (!contact || !contact->avatarPath || contact->avatarPath->isEmpty()) return;
  // open() shows the dialog window-modally without blocking, and WA_DeleteOnClose frees it once it
  // is closed.
  auto* dialog = new EnlargedAvatarDialog(*contact->avatarPath, _avatarSize, this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->open();
}

void ChatScreen::openVerificationCode() {
  const auto& code = _controller->verificationCode();
  if (!code) return;
  auto* dialog = new VerificationCodeDialog(_controller->targetUsername(), *code, this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->open();
}

void ChatScreen::setFieldText(const QString& text) { _input->setTextSilently(text); }

void ChatScreen::moveCaretToEnd() { _input->moveCaretToEnd(); }

void ChatScreen::focusField() {
  // A control reached with Tab keeps the focus until the user comes back to typing.
  if (_focusMovedByKeyboard && focusWidget() && focusWidget() != _input && isAncestorOf(focusWidget())) return;
  _input->setFocus();
}

// Focusing the screen itself sends keys to keyPressEvent and hands them to the composer.
void ChatScreen::focusKeyListener() { setFocus(); }

QCoro::Task<std::optional<chat::HangupConfirmation>> ChatScreen::confirmHangup() { return EndCallDialog::ask(this); }

QCoro::Task<void> ChatScreen::openSettings(QString tab) {
  // Without a route the coroutine ends at once, so the caller's await returns immediately.
  if (!_settingsRoute) {
    TLOG(lcChat, QStringLiteral("Settings screen is not available"));
    co_return;
  }
  co_await _settingsRoute(tab);
}

void ChatScreen::requestKeyListenerFocus() { setFocus(); }

void ChatScreen::showTextInput() { QGuiApplication::inputMethod()->show(); }

void ChatScreen::hideTextInput() { QGuiApplication::inputMethod()->hide(); }

bool ChatScreen::isKeyboardVisible() const { return QGuiApplication::inputMethod()->isVisible(); }

// ---- opener ----

ChatScreenOpener::ChatScreenOpener(Navigator& navigator, ServicesFor services)
    : _navigator(navigator), _services(std::move(services)) {
  // Without a services factory, one built from the peer alone is used.
  if (!_services) _services = [](WebRTCService& peer) { return chat::ChatServices::fromServices(peer); };
}

void ChatScreenOpener::openConversation(WebRTCService& peer, chat::ChatParams params) {
  // Only one conversation route exists at a time: the previous one is removed first.
  closeConversation();
  // The route goes when the conversation ends, whoever ended it; the navigator may outlive this
  // opener, so the closing step holds only guarded pointers.
  auto guard = std::make_shared<QPointer<ChatScreen>>();
  QPointer<Navigator> navigator(&_navigator);
  // The hangup handler is built before the screen exists, so it captures a shared holder that is
  // filled in below. The caller's handler runs first, then the route is removed.
  params.onHangup = [told = std::move(params.onHangup), guard, navigator] {
    if (told) told();
    if (navigator && *guard) navigator->removeRoute(*guard);
  };
  auto* screen = new ChatScreen(std::move(params), _services(peer), &peer);
  screen->setSettingsRoute(conversationSettingsRoute(screen));
  *guard = screen;
  _screen = screen;
  _navigator.push(screen);
}

void ChatScreenOpener::closeConversation() {
  // Wherever it is in the stack: a settings screen opened from the conversation may be on top.
  if (_screen) _navigator.removeRoute(_screen);
  _screen = nullptr;
}

}  // namespace tavrello
