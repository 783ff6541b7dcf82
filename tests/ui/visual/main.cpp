// The visual check: draws every screen in both themes with fixed data and compares each picture
// with its reference in tests/ui/reference. Run once per device pixel ratio (QT_SCALE_FACTOR).
//
//   visual_check --reference DIR --out DIR        compare; new pictures and diffs go to --out
//   visual_check --reference DIR --update         write the references (on purpose)
//   visual_check ... --docs DIR                   also write the documentation's pictures
#include "shooter.h"

#include "ui/theme.h"
#include "ui/widgets/icons.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QFontDatabase>
#include <QPainter>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tavrello::visual {

namespace {

// Channels may differ by this much (antialiasing on another machine's build of the same fonts).
constexpr int kTolerance = 3;

struct Difference {
  int pixels = 0;
  QImage picture;  // the changed pixels in red over a faded copy of the reference
};

Difference compare(const QImage& expected, const QImage& actual) {
  Difference result;
  const QImage a = expected.convertToFormat(QImage::Format_ARGB32);
  const QImage b = actual.convertToFormat(QImage::Format_ARGB32);
  if (a.size() != b.size()) {
    result.pixels = std::max(a.width() * a.height(), b.width() * b.height());
    result.picture = b;
    return result;
  }
  result.picture = QImage(a.size(), QImage::Format_ARGB32);
  for (int y = 0; y < a.height(); ++y) {
    const auto* ra = reinterpret_cast<const QRgb*>(a.constScanLine(y));
    const auto* rb = reinterpret_cast<const QRgb*>(b.constScanLine(y));
    auto* out = reinterpret_cast<QRgb*>(result.picture.scanLine(y));
    for (int x = 0; x < a.width(); ++x) {
      const int d = std::max({std::abs(qRed(ra[x]) - qRed(rb[x])), std::abs(qGreen(ra[x]) - qGreen(rb[x])),
                              std::abs(qBlue(ra[x]) - qBlue(rb[x])), std::abs(qAlpha(ra[x]) - qAlpha(rb[x]))});
      if (d > kTolerance) {
        ++result.pixels;
        out[x] = qRgb(255, 0, 0);
      } else {
        const int grey = 192 + qGray(ra[x]) / 4;
        out[x] = qRgb(grey, grey, grey);
      }
    }
  }
  return result;
}

}  // namespace

void Shooter::take(QWidget& widget, const QString& screen) {
  settle();
  Shot shot;
  shot.screen = screen;
  shot.name = QStringLiteral("%1-%2@%3x.png").arg(screen, _theme).arg(_ratio);
  shot.image = widget.grab().toImage();
  _shots << shot;
}

void settle() {
  for (int i = 0; i < 4; ++i) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QApplication::processEvents();
  }
}

}  // namespace tavrello::visual

int main(int argc, char** argv) {
  using namespace tavrello;
  QApplication app(argc, argv);
  QCommandLineParser parser;
  QCommandLineOption referenceOption(QStringLiteral("reference"), QStringLiteral("reference folder"), QStringLiteral("dir"));
  QCommandLineOption outOption(QStringLiteral("out"), QStringLiteral("where differences go"), QStringLiteral("dir"));
  QCommandLineOption docsOption(QStringLiteral("docs"), QStringLiteral("documentation pictures"), QStringLiteral("dir"));
  QCommandLineOption updateOption(QStringLiteral("update"), QStringLiteral("write the references"));
  parser.addOptions({referenceOption, outOption, docsOption, updateOption});
  parser.process(app);
  const QDir reference(parser.value(referenceOption));
  const QDir out(parser.isSet(outOption) ? parser.value(outOption) : QDir::currentPath());
  const bool update = parser.isSet(updateOption);
  if (!parser.isSet(referenceOption)) {
    std::fprintf(stderr, "visual_check: --reference is needed\n");
    return 2;
  }
  out.mkpath(QStringLiteral("."));

  // The same type on every machine: the packaged DejaVu Sans at a fixed size.
  QFont base(QStringLiteral("DejaVu Sans"));
  base.setPointSize(9);
  base.setHintingPreference(QFont::PreferNoHinting);
  QApplication::setFont(base);
  theme::captureSystemPalette();
  const int ratio = qRound(app.devicePixelRatio());

  int passed = 0, failed = 0;
  for (const char* themeName : {"light", "dark"}) {
    const QString name = QString::fromLatin1(themeName);
    theme::apply(name == QLatin1String("dark") ? ThemeMode::dark : ThemeMode::light);
    visual::Shooter shooter(name, ratio);
    visual::shootAccounts(shooter);
    visual::shootHome(shooter);
    visual::shootSettings(shooter);
    visual::shootConversation(shooter);
    for (const visual::Shooter::Shot& shot : shooter.shots()) {
      if (parser.isSet(docsOption) && ratio == 1) {
        QDir docs(parser.value(docsOption));
        shot.image.save(docs.filePath(QStringLiteral("%1-%2.png").arg(shot.screen, name)));
      }
      const QString path = reference.filePath(shot.name);
      if (update) {
        if (!shot.image.save(path)) {
          std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
          ++failed;
        } else {
          ++passed;
        }
        continue;
      }
      const QImage expected(path);
      const visual::Difference difference =
          expected.isNull() ? visual::Difference{shot.image.width() * shot.image.height(), shot.image}
                            : visual::compare(expected, shot.image);
      if (difference.pixels == 0) {
        ++passed;
        continue;
      }
      ++failed;
      const QString newPath = out.filePath(shot.name);
      const QString diffPath = out.filePath(QString(shot.name).replace(QStringLiteral(".png"), QStringLiteral("-diff.png")));
      shot.image.save(newPath);
      difference.picture.save(diffPath);
      std::printf("DIFFERS %s: %d pixels (%s); new picture %s, difference %s\n", qPrintable(shot.name),
                  difference.pixels, expected.isNull() ? "no reference" : "beyond the tolerance",
                  qPrintable(newPath), qPrintable(diffPath));
    }
  }
  // Every icon a screen asked for is in the set (a misspelt name draws nothing).
  for (const QString& unknown : icons::unknownNames()) {
    std::printf("UNKNOWN ICON %s\n", qPrintable(unknown));
    ++failed;
  }
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
