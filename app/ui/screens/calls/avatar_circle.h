#pragma once

#include <QLabel>
#include <QPointer>

#include <optional>

class QNetworkAccessManager;

namespace tavrello {

// A round avatar for the call widgets: the letter on the palette colour, covered by the photo
// once it has loaded. A photo that fails to load leaves the letter and is logged.
class CallAvatar : public QLabel {
 public:
  CallAvatar(int radius, int letterSize, QWidget* parent = nullptr);
  // `colorSource` picks the palette colour.
  void set(const QString& letter, const QString& colorSource, const std::optional<QString>& photoUrl);

 private:
  void paintEvent(QPaintEvent* event) override;

  int _radius;
  int _letterSize;
  QString _letter;
  QColor _color;
  QPixmap _photo;
  QPointer<QNetworkAccessManager> _network;
};

}  // namespace tavrello
