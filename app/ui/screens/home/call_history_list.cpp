/*
 * Shows the home screen's call history as a QListView over CallHistoryModel, painted by the
 * CallHistoryTile delegate. When the history is empty and debug mode is off, a stacked layout
 * swaps in a welcome panel of three action cards. The model holds the entries and a cache of
 * avatar photos, fetched on first request and announced row by row as each arrives. The tile
 * paints avatar, name, date and an answered icon, reading the date back out of the model's display
 * text. Taps, right clicks and long presses are read from the viewport's mouse events and turned
 * into tapped signals or an options menu whose choices emit the call, callback and delete signals.
 */
#include "ui/screens/home/call_history_list.h"

#include "core/home/home_logic.h"
#include "core/net/image_loader.h"
#include "platform/log.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/styled.h"

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

namespace tavrello {

namespace {
// How long, in milliseconds, a left press must be held on a row before its options menu opens
// instead of a tap.
constexpr int kLongPressMs = 500;
// Pixel size of the avatar circle each tile paints.
constexpr int kAvatarDiameter = 40;

// One card of the welcome panel: a button whose title is its name.
class WelcomeCard : public QAbstractButton {
 public:
  WelcomeCard(const QString& icon, QColor circle, const QString& title, const QString& subtitle, QWidget* parent)
      : QAbstractButton(parent), _icon(icon), _circle(std::move(circle)) {
    setAccessibleName(title);
    setAccessibleDescription(subtitle);
    setText(title);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setObjectName(QStringLiteral("welcomeCard"));
    auto* row = new QHBoxLayout(this);
    // The left margin leaves room for the badge that paintEvent draws: a 16 px inset, the 44 px
    // badge and a 14 px gap, so the text starts at 74 px.
    row->setContentsMargins(16 + kBadge + 14, 12, 12, 12);
    row->setSpacing(14);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* heading = new QLabel(title, this);
    QFont headingFont = heading->font();
    headingFont.setPixelSize(16);
    headingFont.setWeight(QFont::DemiBold);
    heading->setFont(headingFont);
    auto* sub = new QLabel(subtitle, this);
    QFont subFont = sub->font();
    subFont.setPixelSize(13);
    sub->setFont(subFont);
    QPalette muted = sub->palette();
    // The subtitle takes the placeholder colour, which sets it apart from the heading.
    muted.setColor(QPalette::WindowText, muted.color(QPalette::PlaceholderText));
    sub->setPalette(muted);
    // Narrow windows wrap the texts rather than push the card past the panel's edge.
    for (QLabel* label : {heading, sub}) {
      label->setWordWrap(true);
      // Clicks pass through the labels to the card, so the whole card can be pressed.
      label->setAttribute(Qt::WA_TransparentForMouseEvents);
      texts->addWidget(label);
    }
    row->addLayout(texts, 1);
    row->addSpacing(16);
    // 68 px: the badge plus the layout's 12 px top and bottom margins.
    setMinimumHeight(kBadge + 24);
  }

 protected:
  // Card, badge, icon and chevron are all painted here; the layout only holds the two labels.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath card;
    // Inset by half a pixel so the antialiased rounded edge lies inside the widget.
    card.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    QColor surface = palette().color(QPalette::Base);
    // darker(108) divides the colour's brightness by 1.08 while the card is held down.
    if (isDown()) surface = surface.darker(108);
    p.fillPath(card, surface);
    if (hasFocus()) p.strokePath(card, QPen(palette().color(QPalette::Highlight), 2));
    const QRectF badge(16, (height() - kBadge) / 2.0, kBadge, kBadge);
    p.setPen(Qt::NoPen);
    p.setBrush(_circle);
    p.drawEllipse(badge);
    // Insetting by 10 on each side leaves a 24 px icon centred in the 44 px badge.
    icons::paint(p, _icon, Qt::white, badge.adjusted(10, 10, -10, -10));
    // A 20 px chevron, 10 px in from the right edge and centred vertically.
    icons::paint(p, QStringLiteral("chevron_right"), palette().color(QPalette::PlaceholderText),
                 QRectF(width() - 30, (height() - 20) / 2.0, 20, 20));
  }
  void keyPressEvent(QKeyEvent* event) override {
    // Enter activates it as Space does.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) return click();
    QAbstractButton::keyPressEvent(event);
  }

 private:
  static constexpr int kBadge = 44;
  QString _icon;
  QColor _circle;
};
}  // namespace

// ---- model ----

CallHistoryModel::CallHistoryModel(QObject* parent) : QAbstractListModel(parent) {}

// A full reset makes views query every row again. The photo cache is kept, so a url that was
// already loaded or requested is not fetched again.
void CallHistoryModel::setEntries(QList<CallHistoryEntry> entries) {
  beginResetModel();
  _entries = std::move(entries);
  endResetModel();
}

// A flat list: only the invisible root has children.
int CallHistoryModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(_entries.size()); }

// Each url is fetched at most once per model. A null image goes in first as a pending marker, so
// later data() calls return a null image and start no second load. A failed load leaves the marker
// in place, so that url is not tried again.
void CallHistoryModel::requestPhoto(const QString& url) const {
  if (_photos.contains(url)) return;
  _photos.insert(url, QImage());
  // data() is const, but the callback must fill the cache and emit dataChanged, so it works
  // through a non-const pointer.
  auto* self = const_cast<CallHistoryModel*>(this);
  ImageLoader::instance().load(QUrl(url), self, [self, url](const QImage& image, const QString& error) {
    if (image.isNull()) {
      TLOG(lcHistory, QStringLiteral("Error loading avatar from: ") + url + (error.isEmpty() ? QString() : QStringLiteral(" ") + error));
      return;
    }
    self->_photos.insert(url, image);
    // Every row whose contact uses this avatar path is repainted, since several entries can share
    // one photo.
    for (int row = 0; row < self->_entries.size(); ++row) {
      const auto& contact = self->_entries[row].contact;
      if (contact && contact->avatarPath == url) Q_EMIT self->dataChanged(self->index(row), self->index(row));
    }
  });
}

// DisplayRole text is "name, date, answered" or "name, date, not answered". The tile splits it on
// ", " to get the date back, so this format and the tile's parsing must change together.
QVariant CallHistoryModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= _entries.size()) return {};
  const CallHistoryEntry& entry = _entries[index.row()];
  switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole: {
      // Uses the clock given through setNow if there is one, otherwise the current UTC time.
      const QDateTime now = _now ? _now() : QDateTime::currentDateTimeUtc();
      return entry.username + QStringLiteral(", ") + home::formatDate(entry.lastCallTime, now) +
             (entry.wasAnswered ? QStringLiteral(", answered") : QStringLiteral(", not answered"));
    }
    // The row number itself; the entry is read from entries() with it.
    case EntryRole: return QVariant::fromValue(index.row());
    case PhotoRole: {
      const home::AvatarLook look = home::historyAvatar(entry);
      // No photo url gives an invalid value. Otherwise the load starts on first request, and the
      // cached image, null until it arrives, is returned.
      if (!look.photo) return {};
      requestPhoto(*look.photo);
      return _photos.value(*look.photo);
    }
    default: return {};
  }
}

// ---- tile ----

QSize CallHistoryTile::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const {
  // As wide as the list, whatever width the window has now.
  return QSize(0, kHeight);
}

// Reads the entry straight from the model, so it paints nothing for any model but
// CallHistoryModel. The avatar sits 16 px from the left, centred vertically; the time and icon sit
// in a trailing block on the right, with the title between them.
void CallHistoryTile::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const auto* model = qobject_cast<const CallHistoryModel*>(index.model());
  if (!model) return;
  const CallHistoryEntry& entry = model->entries()[index.row()];
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing);
  const QRect r = option.rect;
  const QPalette& pal = option.palette;
  if (option.state & (QStyle::State_MouseOver | QStyle::State_Selected)) {
    QColor hover = pal.color(QPalette::Highlight);
    // A selected row gets a stronger tint (alpha 40) than a hovered one (22).
    hover.setAlpha(option.state & QStyle::State_Selected ? 40 : 22);
    painter->fillRect(r, hover);
  }

  // Avatar: photo over letter over palette colour.
  const home::AvatarLook look = home::historyAvatar(entry);
  const QRectF circle(r.left() + 16, r.top() + (r.height() - kAvatarDiameter) / 2.0, kAvatarDiameter, kAvatarDiameter);
  // With a colour, the letter is white on the filled circle; without one, it is drawn in text
  // colour on the bare background. A loaded photo covers both.
  if (look.color) {
    painter->setPen(Qt::NoPen);
    painter->setBrush(*look.color);
    painter->drawEllipse(circle);
  }
  QFont letterFont = option.font;
  letterFont.setPixelSize(18);
  painter->setFont(letterFont);
  painter->setPen(look.color ? QColor(Qt::white) : pal.color(QPalette::Text));
  painter->drawText(circle, Qt::AlignCenter, look.letter);
  // Asked for through the data role, so the first paint of a row is what starts its photo load.
  const QImage photo = index.data(CallHistoryModel::PhotoRole).value<QImage>();
  if (!photo.isNull()) {
    QPainterPath clip;
    clip.addEllipse(circle);
    painter->setClipPath(clip);
    // Scaled to cover the circle and centred, so the clip cuts off the overflow. Example: a
    // 200x100 photo becomes 80x40 and is drawn from 20 px left of the 40 px circle.
    const QSize covered = photo.size().scaled(circle.size().toSize(), Qt::KeepAspectRatioByExpanding);
    const QRectF target(circle.center().x() - covered.width() / 2.0, circle.center().y() - covered.height() / 2.0,
                        covered.width(), covered.height());
    painter->drawImage(target, photo);
    // Clipping is turned off again so the text painted after this is not cut to the circle.
    painter->setClipping(false);
  }

  // Trailing: time above the call icon.
  const QString when = index.data(Qt::DisplayRole).toString().section(QStringLiteral(", "), 1, 1);
  QFont small = option.font;
  small.setPixelSize(12);
  painter->setFont(small);
  painter->setPen(pal.color(QPalette::PlaceholderText));
  // 124 px wide, ending 16 px before the row's right edge.
  const QRect trailing(r.right() - 140, r.top() + 10, 124, 20);
  painter->drawText(trailing, Qt::AlignRight | Qt::AlignVCenter, when);
  // One colour marks answered calls, the other unanswered ones.
  const QColor iconColor = entry.wasAnswered ? QColor(0x4C, 0xAF, 0x50) : QColor(0xF4, 0x43, 0x36);
  painter->drawPixmap(r.right() - 32, r.top() + 34, icons::pixmap(QStringLiteral("call"), iconColor, 16));

  // Title.
  QFont title = option.font;
  title.setPixelSize(16);
  painter->setFont(title);
  painter->setPen(pal.color(QPalette::Text));
  // Runs from 16 px right of the avatar to 8 px before the trailing block. The name is elided at
  // the right end to fit.
  const QRect titleRect(int(circle.right()) + 16, r.top(), trailing.left() - int(circle.right()) - 24, r.height());
  painter->drawText(titleRect, Qt::AlignLeft | Qt::AlignVCenter,
                    painter->fontMetrics().elidedText(entry.username, Qt::ElideRight, titleRect.width()));
  painter->restore();
}

// ---- list ----

CallHistoryList::CallHistoryList(bool debugMode, QWidget* parent)
    : QWidget(parent), _debugMode(debugMode), _stack(new QStackedLayout(this)), _model(new CallHistoryModel(this)) {
  // The welcome panel and the list are the stack's only two pages; setEntries picks one.
  _welcome = buildWelcome();
  _stack->addWidget(_welcome);
  _list = new QListView(this);
  _list->setObjectName(QStringLiteral("callHistory"));
  _list->setAccessibleName(QStringLiteral("Call history"));
  _list->setModel(_model);
  _list->setItemDelegate(new CallHistoryTile(_list));
  // Uniform sizes hold because every tile reports the same fixed height.
  _list->setUniformItemSizes(true);
  _list->setMouseTracking(true);
  _list->setFrameShape(QFrame::NoFrame);
  _list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  _list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Adjust lays the items out again on resize, so the zero-width size hints follow the list's
  // width.
  _list->setResizeMode(QListView::Adjust);
  // No selection: taps are read in the event filter, not from the view's selection.
  _list->setSelectionMode(QAbstractItemView::NoSelection);
  _list->setAttribute(Qt::WA_TranslucentBackground);
  _list->viewport()->setAutoFillBackground(false);
  _list->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
  styleScrollBars(_list);
  // The viewport's mouse events are filtered here to tell taps, long presses and right clicks
  // apart.
  _list->viewport()->installEventFilter(this);
  _stack->addWidget(_list);
  _longPress = new QTimer(this);
  _longPress->setSingleShot(true);
  _longPress->setInterval(kLongPressMs);
  // Uses the position of the press; a press outside every row does nothing. _longPressed tells the
  // coming release not to tap as well.
  connect(_longPress, &QTimer::timeout, this, [this]() {
    const QModelIndex index = _list->indexAt(_pressPos);
    if (!index.isValid()) return;
    _longPressed = true;
    showOptions(index.row());
  });
  // The event filter consumes mouse releases and emits tapped itself. This covers activation that
  // does not come through a release, such as the keyboard.
  connect(_list, &QListView::activated, this, [this](const QModelIndex& index) {
    if (index.isValid()) Q_EMIT tapped(_model->entries()[index.row()]);
  });
  // Starts empty, which shows the welcome panel unless debug mode is on.
  setEntries({});
}

void CallHistoryList::setNow(std::function<QDateTime()> now) { _model->setNow(std::move(now)); }

void CallHistoryList::setEntries(QList<CallHistoryEntry> entries) {
  // Debug mode shows the empty list rather than the welcome panel.
  const bool welcome = entries.isEmpty() && !_debugMode;
  _model->setEntries(std::move(entries));
  _stack->setCurrentWidget(welcome ? _welcome : static_cast<QWidget*>(_list));
}

bool CallHistoryList::showsWelcome() const { return _stack->currentWidget() == _welcome; }

QWidget* CallHistoryList::buildWelcome() {
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("welcomePanel"));
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  // The panel scrolls only up and down; its cards fit the width.
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Transparent so the screen's background shows through. The selector covers both the scroll
  // area's viewport and the body inside it.
  scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
  styleScrollBars(scroll);
  auto* body = new QWidget;
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(12);
  auto* logo = new QLabel(body);
  QImage launcher(QStringLiteral(":/assets/ic_launcher_foreground.png"));
  // A missing resource leaves the logo label empty. Otherwise SourceIn keeps the image's alpha and
  // replaces every colour with one grey, so only the shape remains.
  if (!launcher.isNull()) {
    launcher = launcher.scaled(92, 92, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                   .convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter tint(&launcher);
    tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
    tint.fillRect(launcher.rect(), QColor(0xBD, 0xBD, 0xBD));
    tint.end();
    logo->setPixmap(QPixmap::fromImage(launcher));
  }
  column->addWidget(logo, 0, Qt::AlignHCenter);
  auto* title = new QLabel(QStringLiteral("Welcome to Tavrello!"), body);
  title->setStyleSheet(QStringLiteral("font-size: 24px; font-weight: 600; color: gray;"));
  column->addWidget(title, 0, Qt::AlignHCenter);
  auto* line = new QLabel(QStringLiteral("What now you ask?"), body);
  line->setStyleSheet(QStringLiteral("font-size: 16px; color: #9E9E9E;"));
  column->addWidget(line, 0, Qt::AlignHCenter);
  column->addSpacing(12);
  // The first card's colour follows the palette's highlight, while the other two are fixed.
  const QPalette pal = palette();
  const QColor primary = pal.color(QPalette::Highlight);
  const QColor secondary(0x00, 0x96, 0x88);
  const QColor tertiary(0x7E, 0x57, 0xC2);
  // A card's click emits the given signal of this list directly.
  auto addCard = [&](const QString& icon, QColor color, const QString& t, const QString& sub, void (CallHistoryList::*signal)()) {
    auto* card = new WelcomeCard(icon, color, t, sub, body);
    connect(card, &QAbstractButton::clicked, this, signal);
    column->addWidget(card);
  };
  addCard(QStringLiteral("share"), primary, QStringLiteral("Send a \"Call Me\" Link"),
          QStringLiteral("Share your personal call link with friends"), &CallHistoryList::shareCallMe);
  addCard(QStringLiteral("play_arrow"), secondary, QStringLiteral("Try the Interactive Demo"),
          QStringLiteral("See what a chat looks like"), &CallHistoryList::tryDemo);
  addCard(QStringLiteral("people"), tertiary, QStringLiteral("Invite Friends"),
          QStringLiteral("Share Tavrello with others"), &CallHistoryList::inviteFriends);
  column->addStretch(1);
  scroll->setWidget(body);
  return scroll;
}

// In global coordinates, since the menu pops up in screen space.
QRect CallHistoryList::rowRect(int row) const {
  const QRect local = _list->visualRect(_model->index(row));
  return QRect(_list->viewport()->mapToGlobal(local.topLeft()), local.size());
}

void CallHistoryList::showOptions(int row) {
  // The row comes from indexAt and may already be out of range, for example after the entries were
  // replaced.
  if (row < 0 || row >= _model->entries().size()) return;
  // Copied so the menu's handler keeps the entry even if the model is reset while the menu is
  // open.
  const CallHistoryEntry entry = _model->entries()[row];
  const QColor text = palette().color(QPalette::Text);
  QPointer<QMenu> menu = new QMenu(this);
  menu->setAccessibleName(QStringLiteral("Options for ") + entry.username);
  menu->setStyleSheet(QStringLiteral("QMenu { padding: 4px 0; border-radius: 8px; }"
                                     "QMenu::item { min-height: 48px; padding: 0 24px 0 12px; }"
                                     "QMenu::icon { padding-left: 12px; }"));
  QAction* call = menu->addAction(icons::icon(QStringLiteral("call"), text), QStringLiteral("Call"));
  QAction* callback =
      menu->addAction(icons::icon(QStringLiteral("call_missed_outgoing"), text), QStringLiteral("Request Callback"));
  QAction* remove = menu->addAction(icons::icon(QStringLiteral("delete"), text), QStringLiteral("Delete"));
  // The data tags, not the visible labels, decide which signal the choice emits.
  call->setData(QStringLiteral("call"));
  callback->setData(QStringLiteral("callback"));
  remove->setData(QStringLiteral("delete"));
  connect(menu, &QMenu::triggered, this, [this, entry](QAction* action) {
    const QString value = action->data().toString();
    if (value == QLatin1String("call")) Q_EMIT callRequested(entry);
    else if (value == QLatin1String("callback")) Q_EMIT callbackRequested(entry);
    else if (value == QLatin1String("delete")) Q_EMIT deleteRequested(entry);
  });
  // The menu deletes itself after closing. Deletion is queued, so the menu is not destroyed while
  // it is still hiding and delivering the chosen action.
  connect(menu, &QMenu::aboutToHide, menu, &QObject::deleteLater, Qt::QueuedConnection);
  // Over the row it belongs to, at its trailing end, whatever point was pressed.
  const QRect over = rowRect(row);
  const QSize size = menu->sizeHint();
  // Example: for a row from x 0 to 399 and a 200 px menu, x = 399 - 200 - 8 = 191. A menu wider
  // than the row is pinned to the row's left edge.
  menu->popup(QPoint(std::max(over.left(), over.right() - size.width() - 8), over.top()));
}

// A left press starts the long-press timer, and moving past the drag distance cancels it. A right
// press opens the options at once. A left release counts as a tap only if the press was not long
// and both ends hit the same row. Releases of every button are consumed, so the view never acts on
// them itself.
bool CallHistoryList::eventFilter(QObject* watched, QEvent* event) {
  if (watched != _list->viewport()) return QWidget::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::MouseButtonPress: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      // Recorded for every button; the long-press timeout and the tap check both use it.
      _pressPos = mouse->position().toPoint();
      _longPressed = false;
      if (mouse->button() == Qt::LeftButton) _longPress->start();
      if (mouse->button() == Qt::RightButton) {
        const QModelIndex index = _list->indexAt(_pressPos);
        if (index.isValid()) showOptions(index.row());
        // Consumed so the view does not also handle the right press.
        return true;
      }
      break;
    }
    case QEvent::MouseMove:
      if ((static_cast<QMouseEvent*>(event)->position().toPoint() - _pressPos).manhattanLength() >
          QApplication::startDragDistance())
        _longPress->stop();
      break;
    case QEvent::MouseButtonRelease: {
      _longPress->stop();
      auto* mouse = static_cast<QMouseEvent*>(event);
      // Releases of other buttons are swallowed, so right clicks never tap.
      if (mouse->button() != Qt::LeftButton) return true;
      if (_longPressed) return true;  // the menu already answered this press
      const QModelIndex index = _list->indexAt(mouse->position().toPoint());
      // Pressing one row and releasing over another is not a tap.
      if (index.isValid() && index == _list->indexAt(_pressPos)) Q_EMIT tapped(_model->entries()[index.row()]);
      return true;
    }
    default: break;
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace tavrello
