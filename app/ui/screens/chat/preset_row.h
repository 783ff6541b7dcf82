#pragma once

#include <QStringList>

#include <functional>

class QWidget;

namespace tavrello {

// Fills `row` with one chip per preset word, then a "Settings" chip when `onSettings` is set.
// Whatever the row held before is removed.
void fillPresetRow(QWidget* row, const QStringList& words, const std::function<void(const QString&)>& onWord,
                   const std::function<void()>& onSettings);

}  // namespace tavrello
