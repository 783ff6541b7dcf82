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

// The program's modal dialog: a title, a text, optional rows to pick from and text buttons.
// Closing it in any other way (Escape, the window's close button) answers nothing.
class Dialog : public QDialog {
  Q_OBJECT
 public:
  Dialog(QWidget* parent, const QString& title, const QString& text);
  // A button that ends the dialog with `answer` (empty: no answer).
  QPushButton* addAction(const QString& label, std::optional<QString> answer, ButtonRole role = ButtonRole::normal);
  // A row that ends the dialog with its own text.
  void addChoice(const QString& choice);
  const std::optional<QString>& answer() const { return _answer; }

  // Yes/no: true only for the yes button; a destructive yes is drawn red.
  static QCoro::Task<bool> ask(QWidget* parent, QString title, QString text, QString yes, QString no,
                               ButtonRole yesRole = ButtonRole::normal);
  // Rows to pick from and one action that picks nothing.
  static QCoro::Task<std::optional<QString>> choose(QWidget* parent, QString title, QString text, QStringList choices,
                                                    QString cancel);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QVBoxLayout* _choices;
  QHBoxLayout* _actions;
  std::optional<QString> _answer;
};

}  // namespace tavrello
