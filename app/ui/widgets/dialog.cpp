#include "ui/widgets/dialog.h"

#include "core/util/async.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace tavrello {

namespace {
template <typename T>
void completeLater(Completion<T> done, T value) {
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [done, value]() mutable { done.complete(std::move(value)); },
      Qt::QueuedConnection);
}
}  // namespace

QCoro::Task<std::optional<int>> waitForDialog(QDialog* dialog) {
  if (!dialog) co_return std::nullopt;
  const Completion<std::optional<int>> done;
  // Not connected through the dialog as receiver: a queued call to an object that is being destroyed
  // is dropped, and its waiter would never resume.
  QObject::connect(dialog, &QDialog::finished, QCoreApplication::instance(),
                   [done](int result) { completeLater(done, std::optional<int>(result)); });
  QObject::connect(dialog, &QObject::destroyed, QCoreApplication::instance(),
                   [done]() { completeLater(done, std::optional<int>()); });
  co_return co_await done;
}

QCoro::Task<void> waitForDestroyed(QObject* object) {
  if (!object) co_return;
  const Completion<> done;
  QObject::connect(object, &QObject::destroyed, QCoreApplication::instance(),
                   [done]() { completeLater(done, std::monostate()); });
  co_await done;
}

Dialog::Dialog(QWidget* parent, const QString& title, const QString& text)
    : QDialog(parent), _choices(new QVBoxLayout), _actions(new QHBoxLayout) {
  setObjectName(QStringLiteral("dialog"));
  setWindowTitle(title);
  setAccessibleName(title);
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 24, 24, 16);
  layout->setSpacing(16);
  layout->addWidget(makeDialogTitle(title, this));
  auto* body = makeDialogText(text, this);
  body->setVisible(!text.isEmpty());
  layout->addWidget(body);
  _choices->setSpacing(0);
  layout->addLayout(_choices);
  _actions->setSpacing(8);
  _actions->addStretch(1);
  layout->addLayout(_actions);
  setMinimumWidth(280);
}

void Dialog::showEvent(QShowEvent* event) {
  // Never wider than the window it belongs to (the program's window may be 400 pixels wide):
  // long texts wrap instead.
  if (QWidget* owner = parentWidget()) {
    const int available = owner->window()->width() - 32;
    if (available >= minimumWidth()) {
      setMaximumWidth(std::min(available, 560));
      const int w = std::min(width(), maximumWidth());
      const int h = heightForWidth(w);
      resize(w, h > 0 ? h : height());
    }
  }
  QDialog::showEvent(event);
}

QPushButton* Dialog::addAction(const QString& label, std::optional<QString> answer, ButtonRole role) {
  auto* button = makeTextButton(label, this, role);
  _actions->addWidget(button);
  connect(button, &QPushButton::clicked, this, [this, answer]() {
    _answer = answer;
    if (answer) Q_EMIT answered(*answer);
    answer ? accept() : reject();
  });
  return button;
}

QPushButton* Dialog::addWorkingAction(const QString& label, const QString& answer, ButtonRole role) {
  QPushButton* button = addAction(label, answer, role);
  disconnect(button, &QPushButton::clicked, this, nullptr);
  connect(button, &QPushButton::clicked, this, [this, answer]() {
    if (_working) return;
    _working = true;
    _answer = answer;
    for (auto* each : findChildren<QPushButton*>()) each->setEnabled(false);
    Q_EMIT answered(answer);
  });
  return button;
}

void Dialog::finishWork() {
  _working = false;
  accept();
}

void Dialog::reject() {
  if (_working) return;  // the work decides when the dialog closes
  QDialog::reject();
}

QCoro::Task<std::optional<QString>> Dialog::waitForAnswer(Dialog* dialog) {
  if (!dialog) co_return std::nullopt;
  const Completion<std::optional<QString>> done;
  QObject::connect(dialog, &Dialog::answered, QCoreApplication::instance(),
                   [done](const QString& answer) { completeLater(done, std::optional<QString>(answer)); });
  // Finished or destroyed without a button: nothing (an answer, queued first, wins).
  QObject::connect(dialog, &QDialog::finished, QCoreApplication::instance(),
                   [done]() { completeLater(done, std::optional<QString>()); });
  QObject::connect(dialog, &QObject::destroyed, QCoreApplication::instance(),
                   [done]() { completeLater(done, std::optional<QString>()); });
  co_return co_await done;
}

void Dialog::addChoice(const QString& choice) {
  auto* row = new QPushButton(choice, this);
  row->setAccessibleName(choice);
  row->setFlat(true);
  row->setCursor(Qt::PointingHandCursor);
  row->setStyleSheet(QStringLiteral("QPushButton { text-align: left; font-size: 16px; padding: 12px 8px; border: none; }"
                                    "QPushButton:hover { background: rgba(0, 178, 255, 30); }"));
  _choices->addWidget(row);
  connect(row, &QPushButton::clicked, this, [this, choice]() {
    _answer = choice;
    accept();
  });
}

QCoro::Task<bool> Dialog::ask(QWidget* parent, QString title, QString text, QString yes, QString no,
                              ButtonRole yesRole) {
  QPointer<Dialog> dialog = new Dialog(parent, title, text);
  dialog->addAction(no, std::nullopt);
  dialog->addAction(yes, yes, yesRole);
  dialog->open();
  const std::optional<int> finished = co_await waitForDialog(dialog.data());
  if (!finished || !dialog) co_return false;
  const bool accepted = dialog->answer() == yes;
  dialog->deleteLater();
  co_return accepted;
}

QCoro::Task<std::optional<QString>> Dialog::choose(QWidget* parent, QString title, QString text, QStringList choices,
                                                   QString cancel) {
  QPointer<Dialog> dialog = new Dialog(parent, title, text);
  for (const QString& choice : choices) dialog->addChoice(choice);
  dialog->addAction(cancel, std::nullopt);
  dialog->open();
  const std::optional<int> finished = co_await waitForDialog(dialog.data());
  if (!finished || !dialog) co_return std::nullopt;
  std::optional<QString> answer = dialog->answer();
  dialog->deleteLater();
  co_return answer;
}

}  // namespace tavrello
