/*
 * A modal QDialog with a title, an optional text, a column of choice rows and a right-aligned row
 * of action buttons. Each button or row stores its answer in _answer before ending the dialog. ask
 * and choose are coroutines: they build a dialog, open it without blocking, await finished, read
 * the answer and schedule the deletion. A QPointer shows whether the dialog was destroyed while
 * they waited.
 */
#include "ui/widgets/dialog.h"

#include <QCoro/QCoroSignal>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace tavrello {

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
  // An empty text is hidden, so it takes no space in the layout.
  body->setVisible(!text.isEmpty());
  layout->addWidget(body);
  _choices->setSpacing(0);
  layout->addLayout(_choices);
  _actions->setSpacing(8);
  // The leading stretch pushes the buttons added later to the right.
  _actions->addStretch(1);
  layout->addLayout(_actions);
  setMinimumWidth(280);
}

void Dialog::showEvent(QShowEvent* event) {
  // Never wider than the window it belongs to (the program's window may be 400 pixels wide):
  // long texts wrap instead.
  if (QWidget* owner = parentWidget()) {
    // A 400-pixel window leaves 368, the new maximum; a 1000-pixel one is capped at 560. Under the
    // 280 minimum, no maximum is set.
    const int available = owner->window()->width() - 32;
    if (available >= minimumWidth()) {
      setMaximumWidth(std::min(available, 560));
      const int w = std::min(width(), maximumWidth());
      // heightForWidth gives the height at which wrapped labels fit; a result of 0 or less keeps
      // the current height.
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
    // An empty answer rejects and any other accepts. Escape rejects without a button, so _answer
    // keeps its empty start.
    answer ? accept() : reject();
  });
  return button;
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
    // A row ends the dialog with its own text as the answer.
    _answer = choice;
    accept();
  });
}

QCoro::Task<bool> Dialog::ask(QWidget* parent, QString title, QString text, QString yes, QString no,
                              ButtonRole yesRole) {
  QPointer<Dialog> dialog = new Dialog(parent, title, text);
  // The no button is added first, so it sits to the left of yes.
  dialog->addAction(no, std::nullopt);
  dialog->addAction(yes, yes, yesRole);
  dialog->open();
  co_await qCoro(dialog.data(), &QDialog::finished);
  // If the dialog was deleted while waiting, for example along with its parent, the answer is no.
  if (!dialog) co_return false;
  // True only for the yes button's text: the no button, Escape and closing all leave the answer
  // empty.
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
  co_await qCoro(dialog.data(), &QDialog::finished);
  // Cancel, Escape and closing all give an empty answer, as does a dialog deleted while waiting.
  if (!dialog) co_return std::nullopt;
  std::optional<QString> answer = dialog->answer();
  // Deleted later, because finished may still be on its way to other receivers.
  dialog->deleteLater();
  co_return answer;
}

}  // namespace tavrello
