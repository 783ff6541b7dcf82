#pragma once

#include <QColor>
#include <QImage>
#include <QString>
#include <QWidget>

namespace tavrello {

// A peer's avatar: a circle in the palette colour with the avatar letter, and the picture (when
// one has loaded) over the letter, clipped to the circle. Loading is by address through the
// shared image loader; a failed load keeps the letter.
class AvatarCircle : public QWidget {
  Q_OBJECT

 public:
  explicit AvatarCircle(int diameter = 40, QWidget* parent = nullptr);

  void setLetter(const QString& letter);
  void setColor(const QColor& color);
  // Loads the picture; an empty address removes it.
  void setImageUrl(const QString& url);
  void setImage(const QImage& image);
  // Drawn scaled about the centre (the typing pulse); the widget leaves room up to 1.25.
  void setScale(double scale);

  const QString& letter() const { return _letter; }
  const QColor& color() const { return _color; }
  bool hasImage() const { return !_image.isNull(); }
  double scale() const { return _scale; }
  int diameter() const { return _diameter; }
  QSize sizeHint() const override;

 Q_SIGNALS:
  void clicked();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  int _diameter;
  QString _letter;
  QColor _color;
  QImage _image;
  QString _url;
  double _scale = 1.0;
};

}  // namespace tavrello
