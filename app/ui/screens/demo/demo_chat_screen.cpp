/*
 * Builds the tutorial screen: a full-window word display under a top bar, an invite button, a word
 * preview, a preset strip and a hidden input, all placed by hand in layoutBody. Text typed into
 * the hidden input feeds a chat::Composer whose send hooks go nowhere. The composer's changes and
 * sent words drive a chat::DemoScript that plays the peer. Composer, script and settings changes
 * made here all end in refresh, which redraws everything visible from their state. The screen
 * serves script and composer back through the DemoView and ComposerField interfaces, and dispose
 * tears everything down once, whether the demo ends by hang-up or by destruction.
 */
#include "ui/screens/demo/demo_chat_screen.h"

#include "core/services/api_service.h"
#include "core/services/config_service.h"
#include "core/services/preferences_service.h"
#include "core/services/settings_service.h"
#include "core/services/tts_service.h"
#include "platform/log.h"
#include "ui/navigation/navigator.h"
#include "ui/screens/chat/animations_container.h"
#include "ui/screens/chat/chat_screen.h"
#include "ui/screens/chat/hidden_input.h"
#include "ui/screens/chat/preset_row.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/styled.h"
#include "ui/screens/settings/bundled_fonts.h"
#include "ui/theme.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QInputMethod>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QTimer>
#include <QToolButton>

#include <stdexcept>

namespace tavrello {

namespace {
// Pixel sizes used by layoutBody: kPresetBottom and kPreviewBottom are measured up from the
// screen's bottom edge, and kInviteTop down from its top.
constexpr int kTopBarHeight = 64;
constexpr int kInputHeight = 60;
constexpr int kPresetBottom = 20;
constexpr int kPreviewBottom = 50;
constexpr int kInviteTop = 146;
// How long the speech button must stay pressed before the press counts as a request for the TTS
// settings rather than a toggle.
constexpr int kLongPressMs = 500;

// Starts a coroutine without awaiting it. The wrapper coroutine takes ownership of the task, and a
// std::exception thrown inside it is logged instead of propagating.
void fireAndForget(QCoro::Task<void> task) {
  [](QCoro::Task<void> t) -> QCoro::Task<void> {
    try {
      co_await std::move(t);
    } catch (const std::exception& error) {
      TLOG(lcChat, QStringLiteral("Demo: ") + QString::fromUtf8(error.what()));
    }
  }(std::move(task));
}
}  // namespace

// Fills the services from the application-wide singletons. openSettings is left empty, so the
// settings actions only log that the screen is unavailable until a caller sets it.
DemoChatScreen::Services DemoChatScreen::Services::fromSingletons() {
  Services s;
  s.settings = &SettingsService::instance();
  s.tts = &TTSService::instance();
  // The remote log call is not awaited; its failures only reach the local log through
  // fireAndForget.
  s.logRemote = [](const QString& text) { fireAndForget(ApiService::instance().log(text)); };
  s.username = []() { return PreferencesService::instance().getUsername(); };
  s.callLinkBase = ConfigService::instance().webBaseUrl() + QStringLiteral("/call/");
  return s;
}

// Order matters here: the composer and script exist before any signal is connected to them. The
// lifecycle handler still checks _script because its connection is made before the script is
// created.
DemoChatScreen::DemoChatScreen(Services services, Clock& clock, QWidget* parent)
    : QWidget(parent), _services(std::move(services)), _clock(clock) {
  setObjectName(QStringLiteral("demoChatScreen"));
  loadBundledFonts();
  setAccessibleName(QStringLiteral("Tutorial"));
  setFocusPolicy(Qt::StrongFocus);
  // Forwards application state changes to the script. The connection is kept so dispose can drop
  // it while the screen still exists.
  _lifecycle = connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    if (_script) _script->lifecycleChanged(state);
  });
  TLOG(lcChat, QStringLiteral(" *** DemoChatScreen initState _isMobile: false"));

  // Created first and lowered in layoutBody, so it fills the screen behind every other child.
  _words = new AnimationsContainer(chat::DisplayVariant::demo, clock, this);

  _topBar = new QWidget(this);
  _topBar->setAttribute(Qt::WA_TranslucentBackground);
  auto* bar = new QHBoxLayout(_topBar);
  bar->setContentsMargins(16, 8, 12, 8);
  auto* title = new QLabel(QStringLiteral("Tutorial"), _topBar);
  QFont titleFont = title->font();
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.25);
  titleFont.setBold(true);
  title->setFont(titleFont);
  _speech = new IconButton(QStringLiteral("volume_up"), QStringLiteral("Toggle Text-to-Speech"), _topBar, 26);
  _speech->setToolTip(QStringLiteral("Toggle Text-to-Speech (Long press for settings)"));
  // The bar's buttons never take focus. Taking it from the hidden input would run the focus-lost
  // handling below and tell the composer its field was left.
  _speech->setFocusPolicy(Qt::NoFocus);
  _hangup = new RoundIconButton(QStringLiteral("call_end"), theme::dangerColor(), QStringLiteral("Hang up"), 48, _topBar);
  _hangup->setToolTip(QStringLiteral("End the demo"));
  _hangup->setFocusPolicy(Qt::NoFocus);
  bar->addWidget(title);
  bar->addStretch(1);
  bar->addWidget(_speech);
  bar->addSpacing(8);
  bar->addWidget(_hangup);

  _invite = new QPushButton(icons::icon(QStringLiteral("share"), palette().color(QPalette::ButtonText)),
                            QStringLiteral("Invite a friend"), this);
  _invite->setAccessibleName(QStringLiteral("Invite a friend"));
  _invite->setFocusPolicy(Qt::NoFocus);
  _invite->setStyleSheet(QStringLiteral(
      "QPushButton { background: rgba(0, 178, 255, 60); border: none; border-radius: 20px; padding: 10px 22px;"
      " font-size: 15px; }"));
  _invite->hide();

  _preview = new CurrentWordPreview(this);
  // The demo has nothing to cancel, so the cancel button stays hidden. The preview itself is shown
  // by refresh only while a word is being typed.
  _preview->cancelButton()->hide();
  _preview->hide();
  _presets = new PresetStrip(this);
  _input = new HiddenInput(this);
  _input->setAccessibleName(QStringLiteral("Message input"));

  SettingsService* settings = _services.settings;
  chat::Composer::Hooks hooks;
  // Nothing leaves the demo: a finished word only counts as the user's input.
  hooks.sendWord = [](const QString&) { return chat::SendOutcome::sent; };
  hooks.sendMarker = [](const QString&) { return chat::SendOutcome::sent; };
  // Settings are read through the hooks at each call, so the composer sees changes made while the
  // demo runs.
  hooks.generalSettings = [settings]() { return settings->generalSettings(); };
  hooks.chatSettings = [settings]() { return settings->chatSettings(); };
  // The screen passes itself as the composer's field, so the composer writes and focuses the
  // hidden input through the ComposerField overrides below.
  _composer = new chat::Composer(hooks, this, clock, this);

  chat::DemoScript::Hooks scriptHooks;
  TTSService* tts = _services.tts;
  // Speech is skipped when no TTS service was supplied.
  scriptHooks.speak = [tts](const QString& text) {
    if (tts) tts->speak(text);
  };
  scriptHooks.logRemote = _services.logRemote;
  scriptHooks.textToSpeech = [settings]() { return settings->generalSettings().textToSpeech; };
  scriptHooks.username = _services.username;
  scriptHooks.callLinkBase = _services.callLinkBase;
  // The screen passes itself as the script's view, so the script copies, shows notices and closes
  // through the DemoView overrides below.
  _script = new chat::DemoScript(scriptHooks, this, clock, this);

  connect(_composer, &chat::Composer::changed, this, [this]() {
    // A change of the word being typed is the demo's typing signal.
    const QString word = _composer->currentWord();
    // Typing start fires only when the word changes to a non-empty value. Example: '' to 'h'
    // fires, 'h' to 'he' fires again, and 'he' to '' does not.
    if (word != _lastCurrentWord && !word.isEmpty()) _script->_handleTypingStart();
    _lastCurrentWord = word;
    refresh();
  });
  connect(_composer, &chat::Composer::wordSent, this, [this](const QString&, chat::SendOutcome) {
    // Every sent word counts as user input for the script, whatever outcome the composer reports.
    _script->_handleUserInput();
  });
  connect(_script, &chat::DemoScript::changed, this, &DemoChatScreen::refresh);
  connect(_input, &HiddenInput::userTextChanged, _composer, &chat::Composer::textChanged);
  connect(_input, &HiddenInput::submitted, _composer, &chat::Composer::submit);
  connect(_input, &HiddenInput::focusLost, this, [this]() {
    // Queued so focus has settled first. If focus came straight back to the input, or the demo is
    // closing, the composer is not told the field lost focus.
    QMetaObject::invokeMethod(
        this, [this]() {
          if (!_closing && !_input->hasFocus()) _composer->fieldLostFocus();
        },
        Qt::QueuedConnection);
  });
  connect(_invite, &QPushButton::clicked, this, [this]() { fireAndForget(_script->_shareApp()); });
  connect(_hangup, &QAbstractButton::clicked, this, &DemoChatScreen::closeDemo);
  _longPress = new QTimer(this);
  _longPress->setSingleShot(true);
  _longPress->setInterval(kLongPressMs);
  // A press held for kLongPressMs opens the TTS tab (2). It also marks the press, so the coming
  // release does not toggle speech as well.
  connect(_longPress, &QTimer::timeout, this, [this]() {
    _longPressed = true;
    fireAndForget(openSettings(2));
  });
  connect(_speech, &QToolButton::pressed, this, [this]() {
    _longPressed = false;
    _longPress->start();
  });
  // A release before the timer fires is a plain click and toggles speech; stopping the timer keeps
  // it from opening settings afterwards.
  connect(_speech, &QToolButton::released, this, [this]() {
    _longPress->stop();
    if (!_longPressed) fireAndForget(toggleSpeech());
  });

  if (tts) fireAndForget(tts->init());
  // The script is started and then sent dependenciesChanged, the same call a palette change sends.
  // refresh then draws the initial state.
  _script->start();
  _script->dependenciesChanged();
  refresh();
}

// The screen sets _closing before dispose so queued focus handling stays idle. It emits closed
// only if closeDemo has not already done so.
DemoChatScreen::~DemoChatScreen() {
  const bool wasClosed = _closing;
  _closing = true;
  dispose();
  if (!wasClosed) Q_EMIT closed();
}

// Both closeDemo and the destructor call this; _disposed turns the second call into a no-op.
void DemoChatScreen::dispose() {
  if (_disposed) return;
  _disposed = true;
  _script->stopKeyboardVisibilityMonitoring();
  if (QInputMethod* im = QGuiApplication::inputMethod()) im->hide();
  disconnect(_lifecycle);
  _script->dispose();
  _composer->dispose();
  _longPress->stop();
  // If clearing focus makes the input report lost focus, the queued handler leaves the composer
  // alone, because both callers set _closing first.
  if (_input->hasFocus()) _input->clearFocus();
  if (_services.tts) fireAndForget(_services.tts->stop());
}

// Redraws from composer, script and settings. Presets are rebuilt only when the word list changed
// or the row has no layout yet, because rebuilding replaces every chip.
void DemoChatScreen::refresh() {
  const ChatSettings chat = _services.settings->chatSettings();
  const GeneralSettings general = _services.settings->generalSettings();
  _words->setWords(_composer->outgoingWords(), _script->incomingWords(), chat);
  _speech->setIconName(general.textToSpeech ? QStringLiteral("volume_up") : QStringLiteral("volume_off"));
  const QString word = _composer->currentWord();
  _preview->setWord(word, chat, theme::isDark(general.themeMode));
  _preview->setVisible(!word.isEmpty());
  _invite->setVisible(_script->showInviteButton());
  const QStringList presets = _services.settings->presetWordsSettings().presetWords;
  if (presets != _presetWords || !_presets->row()->layout()) {
    _presetWords = presets;
    rebuildPresets();
  }
  layoutBody();
  update();
}

// A preset chip types its word through the composer. The settings chip opens the Chat tab (1).
void DemoChatScreen::rebuildPresets() {
  _presets->setWords(
      _presetWords, [this](const QString& word) { _composer->tapPreset(word); },
      [this]() { fireAndForget(openSettings(1)); });
}

// Places every child by hand; the bottom rows stack upward from the edge. Example at height 800:
// input 740–800, presets 736–780, and the preview's bottom at 706.
void DemoChatScreen::layoutBody() {
  _words->setGeometry(rect());
  _topBar->setGeometry(0, 0, width(), kTopBarHeight);
  _invite->adjustSize();
  _invite->move((width() - _invite->width()) / 2, kInviteTop);
  const int rowHeight = 44;
  _presets->setGeometry(0, height() - kPresetBottom - rowHeight, width(), rowHeight);
  _preview->move((width() - _preview->width()) / 2, height() - kPreviewBottom - _preview->height() - rowHeight);
  _input->setGeometry(0, height() - kInputHeight, width(), kInputHeight);
  // The raise order sets the stacking from bottom to top. The presets, which overlap the input's
  // top edge, stay clickable above it, and the top bar stays above everything.
  _words->lower();
  _input->raise();
  _presets->raise();
  _preview->raise();
  _invite->raise();
  _topBar->raise();
}

// Fills with the window colour, then draws the theme's image at 70% opacity, scaled to cover the
// screen and centred. Example: a 1000x500 image on a 400x800 screen becomes 1600x800, drawn at x =
// -600.
void DemoChatScreen::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const bool dark = theme::isDark(_services.settings->generalSettings().themeMode);
  painter.fillRect(rect(), palette().window());
  // Each image is loaded once, on first paint. A missing resource leaves a null image, and only
  // the plain fill is drawn.
  static QImage light(QStringLiteral(":/assets/light_bg.png"));
  static QImage darkImage(QStringLiteral(":/assets/dark_bg.png"));
  const QImage& image = dark ? darkImage : light;
  if (image.isNull()) return;
  const QSizeF scaled = QSizeF(image.size()).scaled(size(), Qt::KeepAspectRatioByExpanding);
  painter.setOpacity(0.7);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(QRectF(QPointF((width() - scaled.width()) / 2, (height() - scaled.height()) / 2), scaled), image);
}

void DemoChatScreen::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layoutBody();
}

void DemoChatScreen::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Typing goes to the composer through the hidden input, so showing the screen gives that input
  // focus.
  _input->setFocus();
}

void DemoChatScreen::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The theme is what the screen inherits from around it.
  if (event->type() == QEvent::PaletteChange && _script) _script->dependenciesChanged();
}

void DemoChatScreen::keyPressEvent(QKeyEvent* event) {
  // The back action is refused: the demo ends only by its hang-up button or its timer.
  if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Back) return;
  // Keys that reach the screen itself, for example after focusKeyListener, go straight to the
  // composer. Shift is the only modifier passed on.
  _composer->handleKeyEvent(
      chat::KeyPress{event->key(), event->text(), (event->modifiers() & Qt::ShiftModifier) != 0});
}

// Keyboard monitoring pauses while the settings screen is open. Afterwards the QPointer check ends
// early if the screen was destroyed or disposed meanwhile. Only the TTS tab reloads the TTS
// settings.
QCoro::Task<void> DemoChatScreen::openSettings(int tab) {
  if (!_services.openSettings) {
    TLOG(lcChat, QStringLiteral("Settings screen is not available"));
    co_return;
  }
  QPointer<DemoChatScreen> self = this;
  // Held in a local so the awaits after the screen may have gone do not read it through this.
  TTSService* tts = _services.tts;
  _script->stopKeyboardVisibilityMonitoring();
  co_await _services.openSettings(tab);
  if (!self || self->_disposed) co_return;
  _script->_startKeyboardVisibilityMonitoring();
  if (tab == 2 && tts) co_await tts->updateSettings();
  // Checked again because the TTS update is a further suspension point.
  if (self) refresh();
}

// Flips textToSpeech in the stored general settings, then lets TTS reread them. Settings and TTS
// are locals because the screen may be destroyed while awaiting, so refresh runs only if it still
// exists.
QCoro::Task<void> DemoChatScreen::toggleSpeech() {
  QPointer<DemoChatScreen> self = this;
  SettingsService* settings = _services.settings;
  TTSService* tts = _services.tts;
  const GeneralSettings next =
      settings->generalSettings().copyWith({.textToSpeech = !settings->generalSettings().textToSpeech});
  co_await settings->updateGeneralSettings(next);
  if (tts) co_await tts->updateSettings();
  if (self) refresh();
}

void DemoChatScreen::copyToClipboard(const QString& text) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  // A missing clipboard reaches the caller as an exception, not as a copy that silently did
  // nothing.
  if (!clipboard) throw std::runtime_error("no clipboard");
  clipboard->setText(text);
}

// Uses the navigator holding this screen, or the global one if there is none. A text starting with
// "Failed" shows as a failure notice, and any other text as info.
void DemoChatScreen::showNotice(const QString& text) {
  NavigatorHandle* handle = Navigator::of(this);
  if (!handle) handle = navigatorKey.currentState();
  const bool failed = text.startsWith(QStringLiteral("Failed"));
  if (handle) handle->showNotice(text, failed ? NoticeKind::failure : NoticeKind::info, 2000);
}

// _closing lets only the first close run. The route is removed before closed is emitted, and the
// later destructor sees _closing and emits nothing more.
void DemoChatScreen::closeDemo() {
  if (_closing) return;
  _closing = true;
  dispose();
  if (Navigator* navigator = Navigator::of(this)) navigator->removeRoute(this);
  Q_EMIT closed();
}

void DemoChatScreen::setFieldText(const QString& text) { _input->setTextSilently(text); }
void DemoChatScreen::moveCaretToEnd() { _input->moveCaretToEnd(); }
void DemoChatScreen::focusField() { _input->setFocus(); }
void DemoChatScreen::focusKeyListener() { setFocus(); }

bool DemoChatScreen::keyboardReachesField() const {
  // Keys go to the focus widget of the active window; another application holding them is not ours to take.
  const QWidget* top = window();
  if (!top || !top->isActiveWindow()) return true;
  return _input->hasFocus();
}

// The caret is moved only after the space is set, so it lands after it. Then the input is
// refocused and the input method is asked to show its keyboard.
void DemoChatScreen::restoreKeyboard() {
  _composer->setFieldText(QStringLiteral(" "));
  _input->moveCaretToEnd();
  _input->setFocus();
  if (QInputMethod* im = QGuiApplication::inputMethod()) im->show();
}

}  // namespace tavrello
