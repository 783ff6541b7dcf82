/*
 * The settings screen: a title bar over four tabs (General, Chat, TTS, Presets), each built the
 * first time it is shown. Each tab keeps its own copy of its settings. A control change replaces
 * that copy, calls refresh() to redraw every control with its signals blocked, and sends the write
 * to SettingsService without awaiting it. Tab changes requested at open time slide the old page's
 * picture out and the new one in, driven by the injected Clock. The General tab also runs account
 * deletion behind a progress dialog that cannot be dismissed.
 */
#include "ui/screens/settings/settings_screen.h"

#include "core/services/settings_service.h"
#include "core/services/tts_service.h"
#include "core/settings/settings_choices.h"
#include "core/shell/navigator_handle.h"
#include "core/util/emoji_names.h"
#include "platform/log.h"
#include "ui/navigation/navigator.h"
#include "ui/screens/chat/chat_preview.h"
#include "ui/screens/settings/bundled_fonts.h"
#include "ui/screens/settings/color_picker.h"
#include "ui/theme.h"
#include "ui/widgets/controls.h"
#include "ui/widgets/dialog.h"
#include "ui/widgets/spinner.h"
#include "ui/widgets/styled.h"
#include "ui/widgets/switch.h"

#include <QCheckBox>
#include <QCoro/QCoroSignal>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QSlider>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <exception>

namespace tavrello {

namespace {

// Runs a settings write in the background: setting changes never show errors.
void fireAndForget(QCoro::Task<void> task) {
  // The task is moved into a wrapper coroutine that awaits it. An exception from the write is
  // logged there and never reaches the control that triggered it.
  [](QCoro::Task<void> t) -> QCoro::Task<void> {
    try {
      co_await std::move(t);
    } catch (const std::exception& error) {
      TLOG(lcSettings, QStringLiteral("Error saving settings: ") + QString::fromUtf8(error.what()));
    }
  }(std::move(task));
}

// The progress dialog of account deletion: neither Escape nor closing the window dismisses it.
class BlockingProgressDialog : public QDialog {
 public:
  // The dialog is modal and has no close button. It shows a spinner next to the progress text.
  explicit BlockingProgressDialog(QWidget* parent) : QDialog(parent) {
    setModal(true);
    setWindowFlag(Qt::WindowCloseButtonHint, false);
    setAccessibleName(AccountDeletion::kProgress);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    auto* spinner = new Spinner(QColor(0x00, 0xB2, 0xFF), this);
    layout->addWidget(spinner);
    layout->addSpacing(16);
    layout->addWidget(new QLabel(AccountDeletion::kProgress, this));
  }
  // finish() is the only way out. The flag lets the close event pass, and done() ends the dialog
  // as accepted.
  void finish() {
    _finishing = true;
    done(QDialog::Accepted);
  }

 protected:
  // Escape goes through reject(), which is empty here, so Escape does nothing.
  void reject() override {}
  void closeEvent(QCloseEvent* event) override {
    // Closing the window is refused until finish() has set the flag.
    if (!_finishing) event->ignore();
  }

 private:
  bool _finishing = false;
};

}  // namespace

SettingsScreenServices SettingsScreenServices::fromSingletons() {
  SettingsScreenServices s;
  s.settings = &SettingsService::instance();
  s.tts = &TTSService::instance();
  s.deletion = AccountDeletion::Steps::fromSingletons();
  return s;
}

// ---- SettingsScreen ----

SettingsScreen::SettingsScreen(SettingsScreenServices services, std::function<void()> onLogout,
                               std::optional<int> initialIndex, Clock& clock, QWidget* parent)
    : QWidget(parent),
      _services(std::move(services)),
      _onLogout(std::move(onLogout)),
      _initialIndex(initialIndex),
      _clock(clock) {
  setObjectName(QStringLiteral("settingsScreen"));
  // The font mappings must exist before the Chat tab's preview draws with the stored font names.
  loadBundledFonts();
  setAutoFillBackground(true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  const TitleBar bar = makeTitleBar(QStringLiteral("Settings"), this);
  connect(bar.back, &QToolButton::clicked, this, &SettingsScreen::close);
  layout->addWidget(bar.bar);

  _tabs = new TabWidget(this);
  _tabs->setAccessibleName(QStringLiteral("Settings tabs"));
  // The page order sets the indices used by ensureTab's switch and by the settings routes (0
  // General, 1 Chat, 2 TTS, 3 Presets). Each page gets an empty layout, which its content fills
  // later.
  for (const char* name : {"General", "Chat", "TTS", "Presets"}) {
    auto* page = new QWidget(_tabs);
    auto* pageLayout = new QVBoxLayout(page);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    _pages.append(page);
    _tabs->addTab(page, QString::fromLatin1(name));
  }
  layout->addWidget(_tabs, 1);
  // Only General is built now. Every other tab is built the first time it becomes current.
  ensureTab(0);
  connect(_tabs, &QTabWidget::currentChanged, this, [this](int index) { ensureTab(index); });
}

int SettingsScreen::currentIndex() const { return _tabs->currentIndex(); }

// A page's first layout item is its content, so a non-null result means the tab has been built.
// Out-of-range indices return null.
QWidget* SettingsScreen::tabContent(int index) const {
  if (index < 0 || index >= _pages.size()) return nullptr;
  QLayout* layout = _pages[index]->layout();
  return layout->count() > 0 ? layout->itemAt(0)->widget() : nullptr;
}

void SettingsScreen::ensureTab(int index) {
  // Already-built or out-of-range tabs are skipped, so returning to a tab never builds a second
  // copy.
  if (index < 0 || index >= _pages.size() || tabContent(index)) return;
  SettingsService& settings = *_services.settings;
  QWidget* content = nullptr;
  switch (index) {
    case general:
      // General can close the whole screen through the callback it is given.
      content = new GeneralSettingsTab(settings, _services.deletion, _onLogout, [this]() { close(); }, _pages[index]);
      break;
    case chat:
      content = new ChatSettingsTab(settings, _pages[index]);
      break;
    case tts:
      content = new TTSSettingsTab(settings, _services.tts, _pages[index]);
      break;
    // Index 3, the only other page, is the preset words tab.
    default:
      content = new PresetWordsTab(settings, _pages[index]);
      break;
  }
  _pages[index]->layout()->addWidget(content);
  content->show();  // at once, not on the layout's queued show: the tab slide pictures it right away
}

void SettingsScreen::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  // This runs only once, on the screen's first paint.
  if (_firstFrameDone) return;
  _firstFrameDone = true;
  // The first frame shows "General"; the requested tab slides in once it has been drawn.
  if (_initialIndex && *_initialIndex > 0 && *_initialIndex < _tabs->count()) {
    const int index = *_initialIndex;
    // The zero-delay timer runs after this first frame. If the screen was hidden in the meantime,
    // no slide happens.
    _clock.singleShot(Milliseconds(0), this, [this, index]() {
      if (isVisible()) slideTo(index);
    });
  }
}

namespace {

// The two pages side by side, shifted by the slide's progress.
class TabSlide : public QWidget {
 public:
  TabSlide(QPixmap from, QPixmap to, bool forward, QWidget* parent)
      : QWidget(parent), _from(std::move(from)), _to(std::move(to)), _forward(forward) {
    setAttribute(Qt::WA_OpaquePaintEvent);
  }
  void setProgress(double progress) {
    _progress = progress;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.fillRect(rect(), palette().window());
    // For example, at progress 0.25 on a 400 px page going forward, the shift is 100. The old page
    // is drawn at x = −100 and the new one at 300. Going back mirrors this: the old page at 100
    // and the new one at −300.
    const int shift = qRound(_progress * width());
    const int sign = _forward ? -1 : 1;
    painter.drawPixmap(sign * shift, 0, _from);
    painter.drawPixmap(sign * shift - sign * width(), 0, _to);
  }

 private:
  QPixmap _from, _to;
  bool _forward;
  double _progress = 0;
};

// Fast out, slow in.
double ease(double t) {
  // A cubic ease-in-out with the input clamped to [0, 1]. At 0.25 it gives 0.0625, both halves
  // meet at 0.5, and at 0.75 it gives 0.9375.
  const double u = std::clamp(t, 0.0, 1.0);
  return u < 0.5 ? 4 * u * u * u : 1 - std::pow(-2 * u + 2, 3) / 2;
}

}  // namespace

void SettingsScreen::slideTo(int index) {
  const int from = _tabs->currentIndex();
  // Sliding to the current tab does nothing.
  if (index == from) return;
  QWidget* outgoing = _pages[from];
  // The slide covers exactly the outgoing page, in the screen's coordinates.
  const QRect area(outgoing->mapTo(this, QPoint(0, 0)), outgoing->size());
  // The outgoing page is pictured before the switch, while it is still showing.
  const QPixmap fromPixmap = outgoing->grab();
  _tabs->setCurrentIndex(index);  // the tab bar marks the new tab at once, as a tab controller does
  QWidget* incoming = _pages[index];
  // The tab's content may have just been made: its layouts run before it is pictured.
  for (int pass = 0; pass < 3; ++pass) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  const QPixmap toPixmap = incoming->grab();
  // A slide started during another slide replaces it. Its timers are cancelled just below, so they
  // never touch the new slide.
  delete _slide;
  _slide = new TabSlide(fromPixmap, toPixmap, index > from, this);
  _slide->setGeometry(area);
  _slide->show();
  _slide->raise();
  _slideStart = _clock.nowMs();
  _slideProgress = 0;
  _slideTimer.cancel();
  _slideEnd.cancel();
  _slideTimer = _clock.periodic(Milliseconds(16), this, [this]() {
    // Progress is measured from elapsed clock time, not from tick count, so late ticks don't slow
    // the slide. Halfway through kSlideMs, progress is 0.5 and the eased value is 0.5. The value
    // is capped at 1.
    _slideProgress = std::min(1.0, double(_clock.nowMs() - _slideStart) / kSlideMs);
    static_cast<TabSlide*>(_slide)->setProgress(ease(_slideProgress));
  });
  // The single shot at kSlideMs ends the slide even if the last periodic tick was not exactly at
  // 1.
  _slideEnd = _clock.singleShot(Milliseconds(kSlideMs), this, [this]() { finishSlide(); });
}

void SettingsScreen::finishSlide() {
  _slideTimer.cancel();
  _slideTimer = TimerHandle();
  _slideEnd.cancel();
  _slideEnd = TimerHandle();
  // deleteLater defers removing the slide widget to the event loop.
  if (_slide) _slide->deleteLater();
  _slide = nullptr;
}

std::optional<double> SettingsScreen::slideProgress() const {
  // No slide means null, not 0. This separates "no slide" from "slide just started".
  if (!_slide) return std::nullopt;
  return _slideProgress;
}

void SettingsScreen::close() {
  // closed is emitted before the route is removed. The screen is popped only if it is on top;
  // otherwise it is taken out of the stack where it is. With no navigator, only the signal
  // happens.
  Q_EMIT closed();
  if (Navigator* navigator = Navigator::of(this)) {
    if (navigator->currentRoute() == this) navigator->pop();
    else navigator->removeRoute(this);
  }
}

// ---- SettingsPage ----

SettingsPage::SettingsPage(QWidget* parent) : QWidget(parent) {
  // Every page scrolls: rows go into an inner column inside a frameless, resizable scroll area.
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  styleScrollBars(scroll);
  auto* inner = new QWidget(scroll);
  _column = new QVBoxLayout(inner);
  _column->setContentsMargins(16, 16, 16, 16);
  _column->setSpacing(4);
  scroll->setWidget(inner);
  outer->addWidget(scroll);
}

QWidget* SettingsPage::addDivider() {
  auto* line = new QFrame(this);
  line->setFrameShape(QFrame::HLine);
  line->setStyleSheet(QStringLiteral("color: rgba(128, 128, 128, 80);"));
  _column->addWidget(line);
  return line;
}

QWidget* SettingsPage::addRow(const QString& title, const QString& subtitle, QWidget* control, QLabel** titleLabel,
                              QLabel** subtitleLabel) {
  auto* row = new QWidget(this);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 8, 0, 8);
  auto* texts = new QVBoxLayout();
  texts->setSpacing(2);
  auto* titleText = new QLabel(title, row);
  titleText->setStyleSheet(QStringLiteral("font-size: 16px;"));
  texts->addWidget(titleText);
  QLabel* subtitleText = nullptr;
  // Only a null QString leaves out the subtitle. An empty but non-null string still adds an empty
  // label.
  if (!subtitle.isNull()) {
    subtitleText = new QLabel(subtitle, row);
    subtitleText->setStyleSheet(QStringLiteral("font-size: 13px; color: palette(mid);"));
    subtitleText->setWordWrap(true);
    texts->addWidget(subtitleText);
  }
  layout->addLayout(texts, 1);
  if (control) {
    // The control is moved into the row, so the row owns it from here on.
    control->setParent(row);
    layout->addWidget(control, 0, Qt::AlignVCenter);
  }
  if (titleLabel) *titleLabel = titleText;
  // The out-parameters are optional. The subtitle label is null when the row has no subtitle.
  if (subtitleLabel) *subtitleLabel = subtitleText;
  _column->addWidget(row);
  return row;
}

Switch* SettingsPage::makeSwitch(const QString& name) { return new Switch(name, this); }

QComboBox* SettingsPage::makeDropDown(const QString& name) { return new DropDown(name, this); }

void SettingsPage::notify(const QString& text, bool failure) {
  // The navigator holding the page comes first, then the global navigator key. If neither exists,
  // the notice is dropped.
  NavigatorHandle* handle = Navigator::of(this);
  if (!handle) handle = navigatorKey.currentState();
  if (handle) handle->showNotice(text, failure ? NoticeKind::failure : NoticeKind::info);
}

// ---- GeneralSettingsTab ----

GeneralSettingsTab::GeneralSettingsTab(SettingsService& settings, AccountDeletion::Steps deletion,
                                       std::function<void()> onLogout, std::function<void()> closeScreen,
                                       QWidget* parent)
    : SettingsPage(parent),
      _service(settings),
      _settings(settings.generalSettings()),
      _deletion(std::move(deletion), navigatorKey),
      _onLogout(std::move(onLogout)),
      _closeScreen(std::move(closeScreen)) {
  setObjectName(QStringLiteral("generalSettingsTab"));
  _startOnLogin = makeSwitch(QStringLiteral("Start on Login"));
  addRow(QStringLiteral("Start on Login"), QStringLiteral("Launch Tavrello when Windows starts"), _startOnLogin);
  addDivider();
  _silent = makeSwitch(QStringLiteral("Silent Mode"));
  addRow(QStringLiteral("Silent Mode"), QStringLiteral("Only vibrate for incoming calls"), _silent);
  addDivider();
  _confirmCall = makeSwitch(QStringLiteral("Confirm Call"));
  addRow(QStringLiteral("Confirm Call"), QStringLiteral("Show confirmation before starting call"), _confirmCall);
  addDivider();
  _confirmHangup = makeSwitch(QStringLiteral("Confirm Hangup"));
  addRow(QStringLiteral("Confirm Hangup"), QStringLiteral("Show confirmation before ending call"), _confirmHangup);
  addDivider();
  _theme = makeDropDown(QStringLiteral("Theme"));
  for (const settings::Choice& c : settings::themeChoices()) _theme->addItem(c.label, c.value);
  // The theme row's subtitle label is kept so refresh() can show the current theme's label there.
  addRow(QStringLiteral("Theme"), settings::themeLabel(_settings.themeMode), _theme, nullptr, &_themeSubtitle);
  addDivider();
  _historyTap = makeDropDown(QStringLiteral("History Tap Action"));
  for (const settings::Choice& c : settings::historyTapChoices()) _historyTap->addItem(c.label, c.value);
  addRow(QStringLiteral("History Tap Action"), QString(), _historyTap);
  // The Delete Account row exists only when a logout callback was given. Without it, the button
  // pointer stays null.
  if (_onLogout) {
    addDivider();
    _delete = new IconButton(QStringLiteral("delete"), QStringLiteral("Delete Account"), this);
    _delete->setColor(theme::dangerColor());
    addRow(QStringLiteral("Delete Account"), QStringLiteral("Permanently delete your account and all data"), _delete);
    connect(_delete, &QToolButton::clicked, this, [this]() { _showDeleteAccountDialog(); });
  }
  addDivider();
  column()->addStretch(1);
  // The controls are filled before their signals are connected, so the initial values write
  // nothing.
  refresh();

  connect(_startOnLogin, &QCheckBox::toggled, this,
          [this](bool on) { _updateSettings(_settings.copyWith({.startOnStartup = on})); });
  connect(_silent, &QCheckBox::toggled, this,
          [this](bool on) { _updateSettings(_settings.copyWith({.silentMode = on})); });
  connect(_confirmCall, &QCheckBox::toggled, this,
          [this](bool on) { _updateSettings(_settings.copyWith({.confirmCall = on})); });
  connect(_confirmHangup, &QCheckBox::toggled, this,
          [this](bool on) { _updateSettings(_settings.copyWith({.confirmHangup = on})); });
  connect(_theme, &QComboBox::currentIndexChanged, this, [this](int index) {
    // Index −1 (cleared combo, or a stored value not among the choices) is ignored.
    if (index < 0) return;
    _updateSettings(_settings.copyWith({.themeMode = static_cast<ThemeMode>(_theme->itemData(index).toInt())}));
  });
  connect(_historyTap, &QComboBox::currentIndexChanged, this, [this](int index) {
    if (index < 0) return;
    _updateSettings(
        _settings.copyWith({.historyTapAction = static_cast<HistoryTapAction>(_historyTap->itemData(index).toInt())}));
  });
}

// The flag marks the tab as gone for isShown(), which the deletion flow checks.
GeneralSettingsTab::~GeneralSettingsTab() { _alive = false; }

QToolButton* GeneralSettingsTab::deleteButton() const { return _delete; }

void GeneralSettingsTab::refresh() {
  // Signals are blocked while the controls are set, so refresh() does not call back into
  // _updateSettings.
  const QSignalBlocker b1(_startOnLogin), b2(_silent), b3(_confirmCall), b4(_confirmHangup), b5(_theme),
      b6(_historyTap);
  _startOnLogin->setChecked(_settings.startOnStartup);
  _silent->setChecked(_settings.silentMode);
  _confirmCall->setChecked(_settings.confirmCall);
  _confirmHangup->setChecked(_settings.confirmHangup);
  // findData returns −1 for a stored value with no matching item, which leaves the box with no
  // selection.
  _theme->setCurrentIndex(_theme->findData(static_cast<int>(_settings.themeMode)));
  _themeSubtitle->setText(settings::themeLabel(_settings.themeMode));
  _historyTap->setCurrentIndex(_historyTap->findData(static_cast<int>(_settings.historyTapAction)));
}

void GeneralSettingsTab::_updateSettings(const GeneralSettings& settings) {
  // The order is local copy, then controls, then the background write. The UI never waits for
  // storage.
  _settings = settings;
  refresh();
  fireAndForget(_service.updateGeneralSettings(settings));
}

QCoro::Task<bool> GeneralSettingsTab::confirmDeletion() {
  QPointer<Dialog> dialog = new Dialog(this, AccountDeletion::kQuestionTitle, AccountDeletion::kQuestion);
  dialog->addAction(QStringLiteral("Cancel"), std::nullopt);
  dialog->addAction(QStringLiteral("Delete Account"), QStringLiteral("yes"), ButtonRole::destructive);
  dialog->open();
  // The dialog is held through a QPointer. If it is destroyed while this waits, the result is
  // false.
  co_await qCoro(dialog.data(), &QDialog::finished);
  if (!dialog) co_return false;
  // Only the destructive button carries "yes", so Cancel or any other ending counts as not
  // accepted.
  const bool accepted = dialog->answer() == QStringLiteral("yes");
  dialog->deleteLater();
  co_return accepted;
}

bool GeneralSettingsTab::isShown() const { return _alive && isVisible(); }

void GeneralSettingsTab::showProgress() {
  // At most one progress dialog exists. A second call while it is up does nothing.
  if (_progress) return;
  auto* dialog = new BlockingProgressDialog(window());
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  _progress = dialog;
  dialog->open();
}

void GeneralSettingsTab::closeProgress() {
  // The dialog is closed through finish(), because it refuses every other way of closing. With no
  // dialog, only the pointer is reset.
  if (auto* dialog = static_cast<BlockingProgressDialog*>(_progress.data())) dialog->finish();
  _progress = nullptr;
}

void GeneralSettingsTab::closeScreen() {
  if (_closeScreen) _closeScreen();
}

QCoro::Task<void> GeneralSettingsTab::_showDeleteAccountDialog() {
  QPointer<GeneralSettingsTab> self = this;
  // The flow outlives the tab when the screen closes: keep what it needs by value.
  auto deletion = std::make_shared<AccountDeletion>(_deletion);
  std::function<void()> logout = _onLogout;
  // The flow gets this tab for its dialogs and callbacks, and a copy of the logout callback.
  co_await deletion->run(this, logout);
  (void)self;
}

// ---- ChatSettingsTab ----

ChatSettingsTab::ChatSettingsTab(SettingsService& settings, QWidget* parent)
    : SettingsPage(parent),
      _service(settings),
      _settings(settings.chatSettings()),
      _general(settings.generalSettings()) {
  setObjectName(QStringLiteral("chatSettingsTab"));
  // The preview in a thin rounded frame, its label sitting on the frame's top edge.
  auto* previewBox = new QWidget(this);
  auto* boxLayout = new QVBoxLayout(previewBox);
  boxLayout->setContentsMargins(0, 8, 0, 0);
  auto* frame = new QFrame(previewBox);
  frame->setObjectName(QStringLiteral("previewFrame"));
  frame->setStyleSheet(
      QStringLiteral("#previewFrame { border: 1px solid rgba(128, 128, 128, 77); border-radius: 8px; }"));
  auto* frameLayout = new QVBoxLayout(frame);
  // The extra 8 px at the top of the frame leaves room under the "Preview" label, which sits over
  // the frame's top edge.
  frameLayout->setContentsMargins(8, 3 + 8, 8, 3);
  _preview = new ChatPreview(_settings, frame);
  _preview->setAccessibleName(QStringLiteral("Preview"));
  frameLayout->addWidget(_preview);
  boxLayout->addWidget(frame);
  auto* label = new QLabel(QStringLiteral("Preview"), previewBox);
  label->setStyleSheet(QStringLiteral("font-size: 12px; font-weight: bold; padding: 0 4px;"));
  label->setAutoFillBackground(true);
  // The label is placed by hand, outside the layout. It is filled with the window colour and
  // raised, so it covers the border line behind it.
  label->move(12, 0);
  label->raise();
  column()->addWidget(previewBox);
  column()->addSpacing(24);
  addDivider();

  _font = makeDropDown(QStringLiteral("Font"));
  // Each item's data is the family name, which is what the setting stores and what refresh() looks
  // up.
  for (const QString& family : settings::fontFamilies()) _font->addItem(family, family);
  addRow(QStringLiteral("Font"), QString(), _font);
  addDivider();
  _fontSize = makeDropDown(QStringLiteral("Font Size"));
  for (int size : settings::fontSizes()) _fontSize->addItem(QString::number(size), size);
  addRow(QStringLiteral("Font Size"), QString(), _fontSize);
  addDivider();
  // The pickers report a QColor, which is stored as an rgba value in the chat settings.
  _outgoing = new ColorPicker(QColor::fromRgba(_settings.outgoingColor), [this](QColor c) {
    _updateSettings(_settings.copyWith({.outgoingColor = c.rgba()}));
  });
  _outgoing->setAccessibleName(QStringLiteral("Outgoing Text Color"));
  addRow(QStringLiteral("Outgoing Text Color"), QString(), _outgoing);
  _incoming = new ColorPicker(QColor::fromRgba(_settings.incomingColor), [this](QColor c) {
    _updateSettings(_settings.copyWith({.incomingColor = c.rgba()}));
  });
  _incoming->setAccessibleName(QStringLiteral("Incoming Text Color"));
  addRow(QStringLiteral("Incoming Text Color"), QString(), _incoming);
  addDivider();
  _bold = makeSwitch(QStringLiteral("Bold Text"));
  addRow(QStringLiteral("Bold Text"), QString(), _bold);
  _outline = makeSwitch(QStringLiteral("Text Outline"));
  // The outline rows are kept so refresh() can show or hide them following
  // settings::appearanceRows.
  _outlineRow = addRow(QStringLiteral("Text Outline"), QString(), _outline);
  _outlineSize = makeDropDown(QStringLiteral("Outline Size"));
  for (double size : settings::outlineSizes()) _outlineSize->addItem(settings::outlineSizeLabel(size), size);
  // The title label is kept because its text changes with the settings; refresh() also reuses that
  // text as the accessible name.
  _outlineSizeRow = addRow(QStringLiteral("Outline Size"), QString(), _outlineSize, &_outlineSizeTitle);
  _outlineColor = new ColorPicker(QColor::fromRgba(_settings.outlineColor), [this](QColor c) {
    _updateSettings(_settings.copyWith({.outlineColor = c.rgba()}));
  });
  _outlineColor->setAccessibleName(QStringLiteral("Outline Color"));
  _outlineColorRow = addRow(QStringLiteral("Outline Color"), QString(), _outlineColor);
  addDivider();
  _uppercase = makeSwitch(QStringLiteral("Always Uppercase"));
  addRow(QStringLiteral("Always Uppercase"), QString(), _uppercase);
  _autoSend = makeDropDown(QStringLiteral("Auto-send Delay"));
  for (const settings::Choice& c : settings::autoSendDelays()) _autoSend->addItem(c.label, c.value);
  addRow(QStringLiteral("Auto-send Delay"), QString(), _autoSend);

  auto* speedBox = new QWidget(this);
  auto* speedLayout = new QHBoxLayout(speedBox);
  speedLayout->setContentsMargins(0, 0, 0, 0);
  _speed = new Slider(QStringLiteral("Text Speed"), 10, speedBox);
  _speedValue = new QLabel(speedBox);
  _speedValue->setMinimumWidth(70);
  speedLayout->addWidget(_speed);
  speedLayout->addWidget(_speedValue);
  addRow(QStringLiteral("Text Speed"), QString(), speedBox);
  addDivider();
  column()->addStretch(1);
  // As in the General tab, the controls are filled before the connections exist.
  refresh();

  connect(_font, &QComboBox::currentIndexChanged, this, [this](int i) {
    if (i >= 0) _updateSettings(_settings.copyWith({.fontFamily = _font->itemData(i).toString()}));
  });
  connect(_fontSize, &QComboBox::currentIndexChanged, this, [this](int i) {
    if (i >= 0) _updateSettings(_settings.copyWith({.fontSize = _fontSize->itemData(i).toDouble()}));
  });
  // Bold goes through settings::withBold rather than a plain copyWith.
  connect(_bold, &QCheckBox::toggled, this, [this](bool on) { _updateSettings(settings::withBold(_settings, on)); });
  connect(_outline, &QCheckBox::toggled, this,
          [this](bool on) { _updateSettings(_settings.copyWith({.isOutlined = on})); });
  connect(_outlineSize, &QComboBox::currentIndexChanged, this, [this](int i) {
    if (i >= 0) _updateSettings(_settings.copyWith({.outlineSize = _outlineSize->itemData(i).toDouble()}));
  });
  connect(_uppercase, &QCheckBox::toggled, this,
          [this](bool on) { _updateSettings(_settings.copyWith({.alwaysUppercase = on})); });
  connect(_autoSend, &QComboBox::currentIndexChanged, this, [this](int i) {
    // The auto-send delay belongs to the general settings, so it has its own copy and its own
    // write.
    if (i >= 0) _updateGeneralSettings(_general.copyWith({.autoSendDelay = _autoSend->itemData(i).toInt()}));
  });
  // The slider reports a step, which settings::stepToSpeed turns into the stored speed. refresh()
  // converts it back for the slider and label.
  connect(_speed, &QSlider::valueChanged, this, [this](int step) {
    _updateSettings(_settings.copyWith({.animationSpeed = settings::stepToSpeed(step)}));
  });
}

void ChatSettingsTab::refresh() {
  const QSignalBlocker b1(_font), b2(_fontSize), b3(_bold), b4(_outline), b5(_outlineSize), b6(_uppercase),
      b7(_autoSend), b8(_speed);
  _preview->setSettings(_settings);
  _font->setCurrentIndex(_font->findData(_settings.fontFamily));
  // The font size is placed by settings::fontSizeIndex, not by findData on the item values.
  _fontSize->setCurrentIndex(settings::fontSizeIndex(_settings.fontSize));
  _outgoing->setColor(QColor::fromRgba(_settings.outgoingColor));
  _incoming->setColor(QColor::fromRgba(_settings.incomingColor));
  _bold->setChecked(_settings.isBold);
  _outline->setChecked(_settings.isOutlined);
  // Row visibility depends on the current chat settings, so it is recomputed on every refresh.
  const settings::AppearanceRows rows = settings::appearanceRows(_settings);
  _outlineRow->setVisible(rows.textOutline);
  _outlineSizeRow->setVisible(rows.outlineSize);
  _outlineSizeTitle->setText(rows.outlineSizeTitle);
  _outlineSize->setAccessibleName(rows.outlineSizeTitle);
  _outlineSize->setCurrentIndex(settings::outlineSizeIndex(_settings.outlineSize));
  _outlineColorRow->setVisible(rows.outlineColor);
  _outlineColor->setColor(QColor::fromRgba(_settings.outlineColor));
  _uppercase->setChecked(_settings.alwaysUppercase);
  _autoSend->setCurrentIndex(_autoSend->findData(_general.autoSendDelay));
  _speed->setValue(settings::speedToStep(_settings.animationSpeed));
  _speedValue->setText(settings::speedLabel(_settings.animationSpeed));
}

void ChatSettingsTab::_updateSettings(const ChatSettings& settings) {
  _settings = settings;
  refresh();
  fireAndForget(_service.updateChatSettings(settings));
}

void ChatSettingsTab::_updateGeneralSettings(const GeneralSettings& settings) {
  _general = settings;
  refresh();
  fireAndForget(_service.updateGeneralSettings(settings));
}

// ---- PresetWordsTab ----

PresetWordsTab::PresetWordsTab(SettingsService& settings, QWidget* parent)
    : SettingsPage(parent), _service(settings), _settings(settings.presetWordsSettings()) {
  setObjectName(QStringLiteral("presetWordsTab"));
  auto* addRowWidget = new QWidget(this);
  auto* addLayout = new QHBoxLayout(addRowWidget);
  addLayout->setContentsMargins(0, 0, 0, 0);
  addLayout->setSpacing(16);
  auto* field = new RoundedTextField(QStringLiteral("Add new preset word"), QString(), addRowWidget);
  _field = field->edit();
  _field->setAccessibleName(QStringLiteral("Add new preset word"));
  auto* add = new IconButton(QStringLiteral("add"), QStringLiteral("Add word"), addRowWidget);
  add->setToolTip(QStringLiteral("Add word"));
  addLayout->addWidget(field, 1);
  addLayout->addWidget(add, 0, Qt::AlignBottom);
  column()->addWidget(addRowWidget);
  column()->addSpacing(8);

  _list = new QListWidget(this);
  _list->setAccessibleName(QStringLiteral("Preset words"));
  // Rows can be reordered by dragging inside the list. rowsMoved reports each drop.
  _list->setDragDropMode(QAbstractItemView::InternalMove);
  _list->setDefaultDropAction(Qt::MoveAction);
  _list->setSelectionMode(QAbstractItemView::SingleSelection);
  _list->setMinimumHeight(320);
  styleScrollBars(_list);
  column()->addWidget(_list, 1);
  rebuildList();

  connect(add, &QToolButton::clicked, this, &PresetWordsTab::_addWord);
  // Both the add button and Return in the field add the word.
  connect(_field, &QLineEdit::returnPressed, this, &PresetWordsTab::_addWord);
  // The list reports the destination as a position before the moved row was taken out.
  connect(_list->model(), &QAbstractItemModel::rowsMoved, this,
          [this](const QModelIndex&, int start, int, const QModelIndex&, int row) {
            // Moves reported while the list is being rebuilt are not user reorders and are
            // ignored. Otherwise, the start and destination rows are passed through unchanged.
            if (_rebuilding) return;
            _reorderWords(start, row);
          });
}

void PresetWordsTab::rebuildList() {
  // The flag covers the whole rebuild: the list is cleared and refilled from the stored words.
  _rebuilding = true;
  _list->clear();
  const QStringList& words = _settings.presetWords;
  for (int i = 0; i < words.size(); ++i) {
    auto* item = new QListWidgetItem(_list);
    auto* row = new QWidget(_list);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(8, 2, 4, 2);
    auto* text = new QLabel(words[i], row);
    // Words made only of emoji get an emoji-first font. Others keep their font with colour emoji
    // added.
    text->setFont(isEmojiOnly(words[i]) ? theme::emojiFirst(text->font()) : theme::withColourEmoji(text->font()));
    layout->addWidget(text, 1);
    auto* edit = new IconButton(QStringLiteral("edit"), QStringLiteral("Edit word"), row, 20);
    auto* remove = new IconButton(QStringLiteral("delete"), QStringLiteral("Remove word"), row, 20);
    auto* handle = new IconLabel(QStringLiteral("drag_handle"), 24, row);
    handle->setToolTip(QStringLiteral("Drag to reorder"));
    handle->setAccessibleName(QStringLiteral("Drag to reorder"));
    handle->setCursor(Qt::OpenHandCursor);
    layout->addWidget(edit);
    layout->addWidget(remove);
    layout->addWidget(handle);
    item->setSizeHint(QSize(0, 48));
    item->setData(Qt::AccessibleTextRole, words[i]);
    _list->setItemWidget(item, row);
    // Each button looks up its item's current row when clicked, not the row at build time.
    connect(edit, &QToolButton::clicked, this, [this, item]() { _editWord(_list->row(item)); });
    connect(remove, &QToolButton::clicked, this, [this, item]() { _removeWord(_list->row(item)); });
  }
  _rebuilding = false;
}

void PresetWordsTab::_updateSettings(const PresetWordsSettings& settings) {
  _settings = settings;
  // After the list's own move has finished: rebuilding inside its signal would pull the rows away.
  QMetaObject::invokeMethod(this, [this]() { rebuildList(); }, Qt::QueuedConnection);
  // The write is sent at once; only the list rebuild waits for the queue.
  fireAndForget(_service.updatePresetSettings(settings));
}

void PresetWordsTab::_addWord() {
  // settings::addWord returns nothing when it rejects the text. The field then keeps its text and
  // nothing is saved.
  if (auto words = settings::addWord(_settings.presetWords, _field->text())) {
    _updateSettings(_settings.copyWith(*words));
    _field->clear();
  }
}

void PresetWordsTab::_removeWord(int index) {
  if (auto words = settings::removeWord(_settings.presetWords, index)) _updateSettings(_settings.copyWith(*words));
}

void PresetWordsTab::_reorderWords(int oldIndex, int newIndex) {
  if (auto words = settings::reorderWords(_settings.presetWords, oldIndex, newIndex)) {
    _updateSettings(_settings.copyWith(*words));
  }
}

void PresetWordsTab::_editWord(int index) {
  // Out-of-range indices are ignored, as is a request while an edit dialog is already open.
  if (index < 0 || index >= _settings.presetWords.size() || _editDialog) return;
  auto* dialog = new QDialog(this);
  dialog->setWindowTitle(QStringLiteral("Edit preset word"));
  dialog->setAccessibleName(QStringLiteral("Edit preset word"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setModal(true);
  dialog->setMinimumWidth(300);
  auto* layout = new QVBoxLayout(dialog);
  layout->setContentsMargins(24, 24, 24, 16);
  layout->setSpacing(16);
  layout->addWidget(makeDialogTitle(QStringLiteral("Edit preset word"), dialog));
  auto* wordField = new RoundedTextField(QStringLiteral("Word"), QString(), dialog);
  QLineEdit* field = wordField->edit();
  field->setText(_settings.presetWords[index]);
  field->setObjectName(QStringLiteral("wordField"));
  layout->addWidget(wordField);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  auto* cancel = makeTextButton(QStringLiteral("Cancel"), dialog);
  auto* save = makeTextButton(QStringLiteral("Save"), dialog);
  buttons->addWidget(cancel);
  buttons->addWidget(save);
  layout->addLayout(buttons);
  connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  connect(save, &QPushButton::clicked, dialog, [this, dialog, field, index]() {
    // When editWord rejects the new text, nothing changes, but Save still closes the dialog.
    if (auto words = settings::editWord(_settings.presetWords, index, field->text())) {
      _updateSettings(_settings.copyWith(*words));
    }
    dialog->accept();
  });
  _editDialog = dialog;
  dialog->open();
  // The current word is selected so that typing replaces it.
  field->setFocus();
  field->selectAll();
}

// ---- TTSSettingsTab ----

TTSSettingsTab::TTSSettingsTab(SettingsService& settings, TTSService* tts, QWidget* parent)
    : SettingsPage(parent), _service(settings), _tts(tts), _settings(settings.generalSettings()) {
  setObjectName(QStringLiteral("ttsSettingsTab"));
  auto* info = new QFrame(this);
  info->setObjectName(QStringLiteral("infoBox"));
  info->setStyleSheet(QStringLiteral("#infoBox { background: rgba(0, 178, 255, 40); border-radius: 12px; }"));
  auto* infoLayout = new QVBoxLayout(info);
  infoLayout->setContentsMargins(16, 16, 16, 16);
  auto* headingRow = new QHBoxLayout;
  headingRow->setSpacing(8);
  headingRow->addWidget(new IconLabel(QStringLiteral("info"), 22, info, palette().color(QPalette::Highlight)));
  auto* heading = new QLabel(QStringLiteral("Optimal Usage"), info);
  QFont headingFont = heading->font();
  headingFont.setPixelSize(15);
  headingFont.setBold(true);
  heading->setFont(headingFont);
  QPalette headingPalette = heading->palette();
  headingPalette.setColor(QPalette::WindowText, palette().color(QPalette::Highlight));
  heading->setPalette(headingPalette);
  headingRow->addWidget(heading, 1);
  infoLayout->addLayout(headingRow);
  auto* infoText = new QLabel(
      QStringLiteral("Text-to-Speech works best when the other person uses dictation to send complete sentences "
                     "instead of single words. This provides a more natural listening experience."),
      info);
  infoText->setWordWrap(true);
  infoLayout->addWidget(infoText);
  column()->addWidget(info);
  column()->addSpacing(24);

  _enabled = makeSwitch(QStringLiteral("Enable Text-to-Speech"));
  addRow(QStringLiteral("Enable Text-to-Speech"), QStringLiteral("Read incoming messages aloud"), _enabled);

  // The divider, sliders, voice row and test button share one container. refresh() hides it when
  // speechRows reports no sliders.
  _speechRows = new QWidget(this);
  auto* rows = new QVBoxLayout(_speechRows);
  rows->setContentsMargins(0, 0, 0, 0);
  auto* divider = new QFrame(_speechRows);
  divider->setFrameShape(QFrame::HLine);
  divider->setStyleSheet(QStringLiteral("color: rgba(128, 128, 128, 80);"));
  rows->addWidget(divider);
  // The lambda builds one labelled slider row and hands the slider and its value label back
  // through the reference parameters.
  auto sliderRow = [&](const QString& title, int steps, QSlider*& slider, QLabel*& value) {
    auto* row = new QWidget(_speechRows);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 8, 0, 8);
    auto* label = new QLabel(title, row);
    label->setStyleSheet(QStringLiteral("font-size: 16px;"));
    layout->addWidget(label, 1);
    slider = new Slider(title, steps, row);
    value = new QLabel(row);
    value->setMinimumWidth(32);
    layout->addWidget(slider);
    layout->addWidget(value);
    rows->addWidget(row);
  };
  // Rate has 9 steps and pitch has 15. refresh() and the handlers convert between steps and stored
  // values with the settings functions.
  sliderRow(QStringLiteral("Speech Rate"), 9, _rate, _rateValue);
  sliderRow(QStringLiteral("Speech Pitch"), 15, _pitch, _pitchValue);
  _voiceRow = new QWidget(_speechRows);
  auto* voiceLayout = new QVBoxLayout(_voiceRow);
  voiceLayout->setContentsMargins(0, 8, 0, 8);
  auto* voiceLabel = new QLabel(QStringLiteral("Voice"), _voiceRow);
  voiceLabel->setStyleSheet(QStringLiteral("font-size: 16px;"));
  voiceLayout->addWidget(voiceLabel);
  _voice = new DropDown(QStringLiteral("Voice"), _voiceRow);
  voiceLayout->addWidget(_voice);
  rows->addWidget(_voiceRow);
  rows->addSpacing(8);
  _test = new FilledButton(QStringLiteral("Test TTS"), _speechRows, 20, 15);
  _test->setMinimumWidth(140);
  rows->addWidget(_test, 0, Qt::AlignLeft);
  rows->addSpacing(8);
  column()->addWidget(_speechRows);
  column()->addStretch(1);
  refresh();

  connect(_enabled, &QCheckBox::toggled, this,
          [this](bool on) { _updateSettings(_settings.copyWith({.textToSpeech = on})); });
  connect(_rate, &QSlider::valueChanged, this,
          [this](int step) { _updateSettings(_settings.copyWith({.ttsRate = settings::stepToRate(step)})); });
  connect(_pitch, &QSlider::valueChanged, this,
          [this](int step) { _updateSettings(_settings.copyWith({.ttsPitch = settings::stepToPitch(step)})); });
  // activated is emitted only for user choices. So refresh() refilling or reselecting the list
  // writes no voice.
  connect(_voice, &QComboBox::activated, this, [this](int i) {
    if (i >= 0) _updateSettings(_settings.copyWith({.ttsVoice = _voice->itemText(i)}));
  });
  connect(_test, &QPushButton::clicked, this, [this]() { _testTTS(); });
  // Voices load in the background. Until they arrive, refresh() works with an empty voice list.
  _initTTS();
}

TTSSettingsTab::~TTSSettingsTab() { _alive = false; }

void TTSSettingsTab::refresh() {
  const QSignalBlocker b1(_enabled), b2(_rate), b3(_pitch), b4(_voice);
  _enabled->setChecked(_settings.textToSpeech);
  const settings::SpeechRows rows = settings::speechRows(_settings, _voices);
  _speechRows->setVisible(rows.sliders);
  _rate->setValue(settings::rateToStep(_settings.ttsRate));
  _rateValue->setText(settings::oneDecimal(_settings.ttsRate));
  _pitch->setValue(settings::pitchToStep(_settings.ttsPitch));
  _pitchValue->setText(settings::oneDecimal(_settings.ttsPitch));
  _voiceRow->setVisible(rows.voice);
  // The combo is refilled only when the number of voices differs from its item count.
  if (_voice->count() != _voices.size()) {
    _voice->clear();
    _voice->addItems(_voices);
  }
  // The voice shown is settings::shownVoice's choice. If it is not in the list, indexOf gives −1
  // and nothing is selected.
  _voice->setCurrentIndex(_voices.indexOf(settings::shownVoice(_voices, _settings.ttsVoice)));
}

void TTSSettingsTab::_updateSettings(const GeneralSettings& settings) {
  _settings = settings;
  refresh();
  fireAndForget(_service.updateGeneralSettings(settings));
}

QCoro::Task<void> TTSSettingsTab::_initTTS() {
  QPointer<TTSSettingsTab> self = this;
  _loadingVoices = true;
  TLOG(lcSettings, QStringLiteral("Initializing TTS in settings screen..."));
  try {
    // A missing service is thrown so it ends loading the same way a failed init does.
    if (!_tts) throw std::runtime_error("no speech service");
    // The service pointer is copied to a local before the awaits, so the calls after them do not
    // read it through this.
    TTSService* tts = _tts;
    co_await tts->init();
    const QStringList voices = co_await tts->getAvailableVoices();
    TLOG(lcSettings, QStringLiteral("Available voices in settings: [") + voices.join(QStringLiteral(", ")) +
               QStringLiteral("]"));
    // After the awaits, the tab may have been destroyed. Then the voices are dropped and no member
    // is touched.
    if (!self) co_return;
    _voices = voices;
    _loadingVoices = false;
    refresh();
  } catch (const std::exception& error) {
    TLOG(lcSettings, QStringLiteral("Error initializing TTS in settings: ") + QString::fromUtf8(error.what()));
    // On failure, loading still ends and the tab refreshes, if it still exists.
    if (self) {
      _loadingVoices = false;
      refresh();
    }
  }
}

QCoro::Task<void> TTSSettingsTab::_testTTS() {
  QPointer<TTSSettingsTab> self = this;
  TLOG(lcSettings, QStringLiteral("Testing TTS..."));
  const bool ready = _tts && _tts->isReady();
  // If the service is not ready or speech is turned off, the user gets the refusal text as a
  // notice and nothing is spoken.
  if (auto refusal = settings::testSpeechRefusal(ready, _settings.textToSpeech)) {
    TLOG(lcSettings, ready ? QStringLiteral("TTS is disabled in settings") : QStringLiteral("TTS is not supported"));
    notify(*refusal);
    co_return;
  }
  try {
    TTSService* tts = _tts;
    // Whatever is speaking is stopped first, then the test sentence is spoken.
    co_await tts->stop();
    tts->speak(settings::kTestSentence);
  } catch (const std::exception& error) {
    const QString text = QStringLiteral("Error testing TTS: ") + QString::fromUtf8(error.what());
    TLOG(lcSettings, text);
    // Errors are always logged but only shown if the tab still exists.
    if (self) notify(text);
  }
}

}  // namespace tavrello
