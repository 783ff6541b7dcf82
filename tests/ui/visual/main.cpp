// The visual check: draws every screen in both themes with fixed data and compares each picture
// with its reference in tests/ui/reference. Run once per device pixel ratio (QT_SCALE_FACTOR).
//
//   visual_check --reference DIR --out DIR        compare; new pictures and diffs go to --out
//   visual_check --reference DIR --update         write the references (on purpose)
//   visual_check ... --docs DIR                   also write the documentation's pictures
//   visual_check --hold                           show each screen in turn for the accessibility check
#include "shooter.h"

#include "ui/theme.h"
#include "ui/widgets/icons.h"

#include <QApplication>
#include <QDialog>
#include <QTest>
#include <QCommandLineParser>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>
#include <QFontDatabase>
#include <QPainter>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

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

// Runs the event loop (the accessibility bridge answers from it) until the reader asks for the
// next screen.
void hold(QWidget& widget, const QString& screen, int seconds) {
  widget.activateWindow();
  settle();
  std::printf("screen %s\n", qPrintable(screen));
  std::fflush(stdout);
  QEventLoop loop;
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  bool asked = false;
  QObject::connect(&input, &QSocketNotifier::activated, &loop, [&] {
    asked = true;
    loop.quit();
  });
  QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
  loop.exec();
  if (!asked) {
    std::fprintf(stderr, "visual_check: nobody asked for the screen after %s\n", qPrintable(screen));
    std::exit(3);
  }
  char line[64];
  if (!std::fgets(line, sizeof line, stdin)) std::exit(0);  // the reader has gone
}

}  // namespace

void Shooter::take(QWidget& widget, const QString& screen) {
  // A dialog has the focus (and its default button the ring) only once the X server has made it
  // active, which on a loaded machine can come after the events of its showing have run. The
  // screens' own windows are never made active here (no window manager), so only dialogs wait.
  if (auto* dialog = qobject_cast<QDialog*>(widget.window()); dialog && dialog->isVisible()) {
    if (QTest::qWaitForWindowExposed(dialog, 5000)) QTest::qWaitForWindowActive(dialog, 5000);
  }
  settle();
  if (_holdSeconds > 0) {
    hold(widget, screen, _holdSeconds);
    return;
  }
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
  QCommandLineOption holdOption(QStringLiteral("hold"),
                                QStringLiteral("show each screen (light theme) until a line is read; no pictures"));
  parser.addOptions({referenceOption, outOption, docsOption, updateOption, holdOption});
  parser.process(app);
  const QDir reference(parser.value(referenceOption));
  const QDir out(parser.isSet(outOption) ? parser.value(outOption) : QDir::currentPath());
  const bool update = parser.isSet(updateOption);
  const bool holding = parser.isSet(holdOption);
  if (!parser.isSet(referenceOption) && !holding) {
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
    if (holding) {
      shooter.holdEachScreen(30);
      visual::shootAccounts(shooter);
      visual::shootHome(shooter);
      visual::shootSettings(shooter);
      visual::shootConversation(shooter);
      std::printf("done\n");
      return 0;
    }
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
