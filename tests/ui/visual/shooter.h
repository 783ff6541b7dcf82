#pragma once

#include <QDir>
#include <QImage>
#include <QString>
#include <QStringList>

class QWidget;

namespace tavrello::visual {

// The window every screen is drawn in: the program's own width.
inline constexpr int kWidth = 400;
inline constexpr int kHeight = 720;

// Collects the pictures of one run: each screen in the theme and device pixel ratio of the run.
class Shooter {
 public:
  Shooter(QString theme, int ratio) : _theme(std::move(theme)), _ratio(ratio) {}
  const QString& theme() const { return _theme; }
  bool dark() const { return _theme == QLatin1String("dark"); }
  // Draws `widget` once every pending event, layout and timer of the moment has run.
  void take(QWidget& widget, const QString& screen);
  struct Shot {
    QString name;  // <screen>-<theme>@<ratio>x.png
    QString screen;
    QImage image;
  };
  const QList<Shot>& shots() const { return _shots; }

 private:
  QString _theme;
  int _ratio;
  QList<Shot> _shots;
};

// Lets events run and layouts settle, with no time passing on any clock.
void settle();

// Each area draws its screens with fixed data.
void shootAccounts(Shooter& shooter);
void shootHome(Shooter& shooter);
void shootSettings(Shooter& shooter);
void shootConversation(Shooter& shooter);

}  // namespace tavrello::visual
