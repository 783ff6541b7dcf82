#pragma once

#include "core/models/call_history_entry.h"

#include <QAbstractListModel>
#include <QHash>
#include <QImage>
#include <QStyledItemDelegate>
#include <QWidget>

#include <functional>

class QListView;
class QStackedLayout;
class QTimer;

namespace tavrello {

class Clock;

// The history entries as a list model; pictures arrive later through the image loader.
class CallHistoryModel : public QAbstractListModel {
  Q_OBJECT
 public:
  enum Role { EntryRole = Qt::UserRole + 1, PhotoRole };
  explicit CallHistoryModel(QObject* parent = nullptr);
  void setEntries(QList<CallHistoryEntry> entries);
  const QList<CallHistoryEntry>& entries() const { return _entries; }
  void setNow(std::function<QDateTime()> now) { _now = std::move(now); }

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;

 private:
  void requestPhoto(const QString& url) const;

  QList<CallHistoryEntry> _entries;
  std::function<QDateTime()> _now;
  mutable QHash<QString, QImage> _photos;  // address -> picture (null while loading or failed)
};

// One history row, painted: avatar (photo over letter), user name, the time and the call icon in
// green or red. Rows are painted on demand, so a long history opens at once.
class CallHistoryTile : public QStyledItemDelegate {
  Q_OBJECT
 public:
  static constexpr int kHeight = 64;
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// The history below the top row: the welcome panel while there is none (and not in debug mode),
// otherwise the rows newest first.
class CallHistoryList : public QWidget {
  Q_OBJECT
 public:
  explicit CallHistoryList(bool debugMode, QWidget* parent = nullptr);
  void setEntries(QList<CallHistoryEntry> entries);
  void setNow(std::function<QDateTime()> now);
  bool showsWelcome() const;
  QListView* listView() const { return _list; }
  QWidget* welcomePanel() const { return _welcome; }
  CallHistoryModel* model() const { return _model; }
  // The long-press / right-click menu of a row, placed over that row.
  void showOptions(int row);
  // A row's rectangle on the screen.
  QRect rowRect(int row) const;

 Q_SIGNALS:
  void tapped(const tavrello::CallHistoryEntry& entry);
  void callRequested(const tavrello::CallHistoryEntry& entry);
  void callbackRequested(const tavrello::CallHistoryEntry& entry);
  void deleteRequested(const tavrello::CallHistoryEntry& entry);
  void shareCallMe();
  void tryDemo();
  void inviteFriends();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* buildWelcome();

  bool _debugMode;
  QStackedLayout* _stack;
  QWidget* _welcome;
  QListView* _list;
  CallHistoryModel* _model;
  QTimer* _longPress;
  QPoint _pressPos;
  bool _longPressed = false;
};

}  // namespace tavrello
