#pragma once

#include "ui/widgets/styled.h"

#include <QDialog>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <optional>

class QVBoxLayout;
class QHBoxLayout;

namespace tavrello {

// Waits for `dialog` to finish and gives its result. A dialog destroyed unfinished (its parent went
// away, e.g. the peer hung up while "End Call" was open) still ends the wait, with nothing: the
// waiter takes its "dismissed" branch and its frame is released. The waiter always resumes from the
// event loop, never from inside the signal or destructor that ended the wait.
QCoro::Task<std::optional<int>> waitForDialog(QDialog* dialog);
// Waits until `object` is destroyed (a pushed route that returns when it goes), resuming the same way.
QCoro::Task<void> waitForDestroyed(QObject* object);

// The program's modal dialog: a title, a text, optional rows to pick from and text buttons.
// Closing it in any other way (Escape, the window's close button) answers nothing.
class Dialog : public QDialog {
  Q_OBJECT
 public:
  Dialog(QWidget* parent, const QString& title, const QString& text);
  // A button that ends the dialog with `answer` (empty: no answer).
  QPushButton* addAction(const QString& label, std::optional<QString> answer, ButtonRole role = ButtonRole::normal);
  // A button that answers without closing: the work it starts runs with the dialog still shown,
  // its buttons disabled and Escape ignored, until finishWork() closes it.
  QPushButton* addWorkingAction(const QString& label, const QString& answer, ButtonRole role = ButtonRole::normal);
  void finishWork();
  // Waits for a button's answer; nothing when the dialog is dismissed or destroyed.
  static QCoro::Task<std::optional<QString>> waitForAnswer(Dialog* dialog);
  // A row that ends the dialog with its own text.
  void addChoice(const QString& choice);
  const std::optional<QString>& answer() const { return _answer; }

  // Yes/no: true only for the yes button; a destructive yes is drawn red.
  static QCoro::Task<bool> ask(QWidget* parent, QString title, QString text, QString yes, QString no,
                               ButtonRole yesRole = ButtonRole::normal);
  // Rows to pick from and one action that picks nothing.
  static QCoro::Task<std::optional<QString>> choose(QWidget* parent, QString title, QString text, QStringList choices,
                                                    QString cancel);

 Q_SIGNALS:
  void answered(const QString& answer);

 public Q_SLOTS:
  void reject() override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QVBoxLayout* _choices;
  QHBoxLayout* _actions;
  std::optional<QString> _answer;
  bool _working = false;
};

}  // namespace tavrello
