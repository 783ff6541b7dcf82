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
#include <QScrollArea>
#include <QStyle>
#include <QTimer>
#include <QToolButton>

#include <memory>

namespace tavrello {

namespace {

constexpr int kTopBarHeight = 64;
constexpr int kInputHeight = 60;
constexpr int kPresetBottom = 20;
constexpr int kPreviewBottom = 50;
constexpr int kLongPressMs = 500;

// The "call end" handset, white on the red button.
QIcon callEndIcon() {
  QPixmap pixmap(QSize(48, 48));
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath handset;
  handset.moveTo(6, 28);
  handset.cubicTo(14, 16, 34, 16, 42, 28);
  handset.lineTo(36, 33);
  handset.lineTo(31, 27);
  handset.cubicTo(26, 25, 22, 25, 17, 27);
  handset.lineTo(12, 33);
  handset.closeSubpath();
  painter.fillPath(handset, Qt::white);
  return QIcon(pixmap);
}

QIcon cancelIcon(bool dark) {
  QPixmap pixmap(QSize(40, 40));
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  // White at 80 % or black at 60 %, and the whole control at 60 %.
  const QColor colour = dark ? QColor(255, 255, 255, 122) : QColor(0, 0, 0, 92);
  painter.setBrush(colour);
  painter.setPen(Qt::NoPen);
  painter.drawEllipse(QRectF(2, 2, 36, 36));
  painter.setCompositionMode(QPainter::CompositionMode_Clear);
  painter.setPen(QPen(Qt::black, 4, Qt::SolidLine, Qt::RoundCap));
  painter.drawLine(QPointF(13, 13), QPointF(27, 27));
  painter.drawLine(QPointF(27, 13), QPointF(13, 27));
  return QIcon(pixmap);
}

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
  connect(_cancel, &QToolButton::clicked, this, &CurrentWordPreview::cancelled);
}

void CurrentWordPreview::setWord(const QString& word, const ChatSettings& settings, bool dark) {
  const bool look = !(settings == _settings);
  _settings = settings;
  if (word != _word || look || _pixmap.isNull()) {
    _word = word;
    const QColor colour = QColor::fromRgba(settings.outgoingColor);
    const QColor outline = settings.isBold ? colour : QColor::fromRgba(settings.outlineColor);
    _pixmap = word.isEmpty() ? QPixmap()
                             : WordAnimation::render(word, wordFont(settings.fontFamily, settings.fontSize), colour,
                                                     settings.isOutlined, settings.outlineSize, outline,
                                                     devicePixelRatioF());
  }
  _cancel->setIcon(cancelIcon(dark));
  setAccessibleDescription(word);
  const QSizeF size = _pixmap.isNull() ? QSizeF() : _pixmap.deviceIndependentSize();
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
  _speech = new QToolButton(_topBar);
  _speech->setAccessibleName(QStringLiteral("Toggle Text-to-Speech"));
  _speech->setToolTip(QStringLiteral("Toggle Text-to-Speech (Long press for settings)"));
  _speech->setFocusPolicy(Qt::NoFocus);
  _speech->setAutoRaise(true);
  _speech->setIconSize(QSize(26, 26));
  _hangup = new QPushButton(_topBar);
  _hangup->setAccessibleName(QStringLiteral("Hang up"));
  _hangup->setToolTip(QStringLiteral("Hang up"));
  _hangup->setFocusPolicy(Qt::NoFocus);
  _hangup->setIcon(callEndIcon());
  _hangup->setIconSize(QSize(28, 28));
  _hangup->setFixedSize(48, 48);
  _hangup->setStyleSheet(QStringLiteral(
      "QPushButton { background: #E53935; border: none; border-radius: 24px; }"
      "QPushButton:pressed { background: #C62828; }"));
  bar->addWidget(_avatar);
  bar->addSpacing(8);
  bar->addWidget(_name);
  bar->addStretch();
  bar->addWidget(_speech);
  bar->addSpacing(8);
  bar->addWidget(_hangup);

  _preview = new CurrentWordPreview(this);
  _presetScroll = new QScrollArea(this);
  _presetScroll->setFrameShape(QFrame::NoFrame);
  _presetScroll->setWidgetResizable(true);
  _presetScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _presetScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _presetScroll->setFocusPolicy(Qt::NoFocus);
  _presetScroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
  _presetScroll->setAccessibleName(QStringLiteral("Preset words"));
  _presetRow = new QWidget();
  _presetScroll->setWidget(_presetRow);

  _input = new HiddenInput(this);

  _controller = new chat::ChatController(std::move(params), std::move(services), this, clock, this);
  chat::Composer& composer = _controller->composer();
  connect(_input, &HiddenInput::userTextChanged, &composer, &chat::Composer::textChanged);
  connect(_input, &HiddenInput::submitted, &composer, &chat::Composer::submit);
  connect(_input, &HiddenInput::focusLost, this, [this] {
    // The field takes the focus back at once; its text goes (the next text is taken whole).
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
  connect(_hangup, &QPushButton::clicked, this, [this] { _controller->_handleHangup(true); });
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
          [this](Qt::ApplicationState state) { _controller->lifecycleChanged(stateName(state)); });

  refresh();
  _controller->open(peer);
  _input->setFocus();
}

ChatScreen::~ChatScreen() {
  // Children go in stacking order, which raise() changed: the input may outlive the controller,
  // and losing the focus while it goes must not reach it.
  QObject::disconnect(_input, nullptr, nullptr, nullptr);
  _controller->dispose();
  Q_EMIT closed();
}

void ChatScreen::refresh() {
  const ChatSettings chat = _controller->chatSettings();
  const bool dark = theme::isDark(_controller->generalSettings().themeMode);
  _words->setWords(_controller->outgoingWords(), _controller->incomingWords(), chat);

  const auto& contact = _controller->contact();
  const QString letter = contact ? contact->avatarLetter() : _controller->targetUsername().left(1).toUpper();
  _avatar->setLetter(letter);
  _avatar->setImageUrl(contact && contact->avatarPath ? *contact->avatarPath : QString());

  _speech->setIcon(style()->standardIcon(_controller->isSpeechOn() ? QStyle::SP_MediaVolume
                                                                  : QStyle::SP_MediaVolumeMuted));
  const QString word = _controller->composer().currentWord();
  _preview->setWord(word, chat, dark);
  _preview->setVisible(!word.isEmpty());

  const QStringList presets = _controller->presetWords();
  const bool chip = _controller->showsSettingsChip();
  if (presets != _presetWords || chip != _settingsChip || !_presetRow->layout()) {
    _presetWords = presets;
    _settingsChip = chip;
    rebuildPresets();
  }
  layoutBody();
  update();
}

void ChatScreen::rebuildPresets() {
  std::function<void()> onSettings;
  if (_settingsChip) onSettings = [this] { _controller->openSettings(QStringLiteral("Chat")); };
  fillPresetRow(_presetRow, _presetWords, [this](const QString& word) { _controller->composer().tapPreset(word); },
                onSettings);
}

void ChatScreen::layoutBody() {
  _words->setGeometry(rect());
  _topBar->setGeometry(0, 0, width(), kTopBarHeight);
  const int rowHeight = 44;
  _presetScroll->setGeometry(0, height() - kPresetBottom - rowHeight, width(), rowHeight);
  _preview->move((width() - _preview->width()) / 2, height() - kPreviewBottom - _preview->height() - rowHeight);
  _input->setGeometry(0, height() - kInputHeight, width(), kInputHeight);
  // Stacking, back to front: words, preview, presets, input; the top bar over all of them.
  _words->lower();
  _input->raise();
  _presetScroll->raise();
  _preview->raise();
  _topBar->raise();
}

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
    static const QImage light(QStringLiteral(":/assets/light_bg.png"));
    static const QImage darkImage(QStringLiteral(":/assets/dark_bg.png"));
    const QImage& image = dark ? darkImage : light;
    if (!image.isNull()) {
      const QSizeF scaled = QSizeF(image.size()).scaled(size(), Qt::KeepAspectRatioByExpanding);
      composer.setOpacity(0.5);
      composer.setRenderHint(QPainter::SmoothPixmapTransform);
      composer.drawImage(QRectF(QPointF((width() - scaled.width()) / 2, (height() - scaled.height()) / 2), scaled),
                         image);
    }
  }
  QPainter painter(this);
  const QRect dirty = event->rect();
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

void ChatScreen::keyPressEvent(QKeyEvent* event) {
  _controller->composer().handleKeyEvent(
      chat::KeyPress{event->key(), event->text(), (event->modifiers() & Qt::ShiftModifier) != 0});
}

void ChatScreen::openEnlargedAvatar() {
  const auto& contact = _controller->contact();
  if (!contact || !contact->avatarPath || contact->avatarPath->isEmpty()) return;
  auto* dialog = new EnlargedAvatarDialog(*contact->avatarPath, _avatarSize, this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->open();
}

void ChatScreen::setFieldText(const QString& text) { _input->setTextSilently(text); }

void ChatScreen::moveCaretToEnd() { _input->moveCaretToEnd(); }

void ChatScreen::focusField() { _input->setFocus(); }

void ChatScreen::focusKeyListener() { setFocus(); }

QCoro::Task<std::optional<chat::HangupConfirmation>> ChatScreen::confirmHangup() { return EndCallDialog::ask(this); }

QCoro::Task<void> ChatScreen::openSettings(QString tab) {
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
  if (!_services) _services = [](WebRTCService& peer) { return chat::ChatServices::fromServices(peer); };
}

void ChatScreenOpener::openConversation(WebRTCService& peer, chat::ChatParams params) {
  closeConversation();
  // The route goes when the conversation ends, whoever ended it; the navigator may outlive this
  // opener, so the closing step holds only guarded pointers.
  auto guard = std::make_shared<QPointer<ChatScreen>>();
  QPointer<Navigator> navigator(&_navigator);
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
