/*
 * Lets the user choose one existing picture through a Qt file dialog opened over the active
 * window. It starts in the pictures folder and filters to every format QImageReader reports. The
 * coroutine resumes once the dialog finishes and yields the chosen path, or nothing.
 */
#include "ui/main/qt_file_picker.h"

#include "ui/widgets/dialog.h"

#include <QApplication>
#include <QFileDialog>
#include <QImageReader>
#include <QPointer>
#include <QStandardPaths>

namespace tavrello {

QCoro::Task<std::optional<QString>> QtFilePicker::pickImage() {
  QStringList patterns;
  for (const QByteArray& format : QImageReader::supportedImageFormats()) {
    // Each reported format becomes a glob, e.g. a format png gives *.png.
    patterns << QStringLiteral("*.") + QString::fromLatin1(format);
  }
  QPointer<QFileDialog> dialog = new QFileDialog(QApplication::activeWindow(), QStringLiteral("Choose a picture"),
                                                 QStandardPaths::writableLocation(QStandardPaths::PicturesLocation),
                                                 QStringLiteral("Images (%1)").arg(patterns.join(QLatin1Char(' '))));
  dialog->setFileMode(QFileDialog::ExistingFile);
  dialog->setAcceptMode(QFileDialog::AcceptOpen);
  dialog->open();
  const std::optional<int> finished = co_await waitForDialog(dialog.data());
  // The QPointer becomes null if the dialog was destroyed while waiting; then, as when
  // waitForDialog yields nothing, no file is returned.
  if (!finished || !dialog) co_return std::nullopt;
  std::optional<QString> chosen;
  if (dialog->result() == QDialog::Accepted && !dialog->selectedFiles().isEmpty()) chosen = dialog->selectedFiles().first();
  dialog->deleteLater();
  co_return chosen;
}

}  // namespace tavrello
