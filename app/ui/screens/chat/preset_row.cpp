#include "ui/screens/chat/preset_row.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QStyle>
#include <QWidget>

namespace tavrello {

namespace {
QPushButton* chip(QWidget* row, const QString& text, const std::function<void()>& action) {
  auto* button = new QPushButton(text, row);
  button->setAccessibleName(text);
  button->setFocusPolicy(Qt::NoFocus);  // the hidden input keeps the focus
  button->setStyleSheet(QStringLiteral(
      "QPushButton { border-radius: 16px; padding: 6px 14px; background: rgba(127,127,127,60);"
      " border: 1px solid rgba(127,127,127,120); }"));
  QObject::connect(button, &QPushButton::clicked, button, action);
  return button;
}
}  // namespace

void fillPresetRow(QWidget* row, const QStringList& words, const std::function<void(const QString&)>& onWord,
                   const std::function<void()>& onSettings) {
  delete row->layout();
  qDeleteAll(row->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly));
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(8, 0, 8, 0);
  layout->setSpacing(8);
  layout->addStretch();
  for (const QString& word : words) layout->addWidget(chip(row, word, [onWord, word] { onWord(word); }));
  if (onSettings) {
    QPushButton* settings = chip(row, QStringLiteral("Settings"), onSettings);
    settings->setIcon(row->style()->standardIcon(QStyle::SP_FileDialogDetailedView));
    layout->addWidget(settings);
  }
  layout->addStretch();
}

}  // namespace tavrello
