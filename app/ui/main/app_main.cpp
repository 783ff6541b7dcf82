#include "ui/main/app_main.h"

#include "core/services/config_service.h"
#include "core/services/preferences_service.h"
#include "core/services/settings_service.h"
#include "core/shell/shell_services.h"
#include "core/util/env_file.h"
#include "platform/app_paths.h"
#include "platform/first_frame.h"
#include "platform/log.h"
#include "ui/main/first_frame_watch.h"
#include "ui/main/tavrello_app.h"
#include "ui/main/window_front.h"
#include "ui/theme.h"
#include "ui/widgets/focus_ring.h"
#include "ui/widgets/pictures.h"
#include "tavrello_version.h"

#include <QApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QLocale>
#include <QScreen>
#include <QTimer>

#include <QCoro/QCoroTask>

namespace tavrello {
namespace {

// Window options, applied once at start.
constexpr QSize kInitialSize(400, 800);
constexpr QSize kMinimumSize(360, 640);
constexpr QSize kMaximumSize(480, 900);

void readCommandLine(const QStringList& arguments) {
  for (int i = 1; i < arguments.size(); ++i) {
    const QString& arg = arguments.at(i);
    if (arg == QLatin1String("--env-file") && i + 1 < arguments.size()) {
      EnvFile::setOverridePath(arguments.at(++i));
    } else if (arg.startsWith(QLatin1String("--env-file="))) {
      EnvFile::setOverridePath(arg.mid(11));
    } else if (arg == QLatin1String("--profile") && i + 1 < arguments.size()) {
      paths::setProfile(arguments.at(++i));
    } else if (arg.startsWith(QLatin1String("--profile="))) {
      paths::setProfile(arg.mid(10));
    }
  }
}

QCoro::Task<void> startUp(QWidget* window, bool* failed) {
  // 1. The environment file; without it nothing is shown.
  try {
    EnvFile::instance().load(EnvFile::path());
    TLOG(lcApp, QStringLiteral("Loaded environment file ") + EnvFile::path());
  } catch (const std::exception& error) {
    TLOG(lcApp, QString::fromStdString(error.what()));
    *failed = true;
    co_return;
  }
  // 2. The UI binding is the QApplication created by the caller.
  TLOG(lcApp, QStringLiteral("UI binding initialized"));
  // 3.
  co_await ConfigService::instance().init();
  TLOG(lcApp, QStringLiteral("ConfigService initialized"));
  // 4.
  std::optional<QString> preferencesError;
  try {
    co_await PreferencesService::instance().init();
  } catch (const std::exception& error) {
    preferencesError = QString::fromStdString(error.what());
  }
  if (preferencesError) TLOG(lcApp, QStringLiteral("Error initializing PreferencesService: ") + *preferencesError);
  // 5.
  co_await SettingsService::instance().init();
  TLOG(lcApp, QStringLiteral("SettingsService initialized"));
  // 6.-7.
  const ShellServices services = ShellServices::fromSingletons();
  co_await services.initDeepLinks();
  TLOG(lcApp, QStringLiteral("DeepLinkService initialized"));
  services.createSoundService();
  TLOG(lcApp, QStringLiteral("SoundService created"));
  // 8.
  TLOG(lcApp, QStringLiteral("Running on Windows - skipping Firebase initialization"));
  // 9.-10. The window: size, centred, bounds, title; then shown and focused.
  window->setWindowTitle(QStringLiteral("Tavrello"));
  window->setMinimumSize(kMinimumSize);
  window->setMaximumSize(kMaximumSize);
  window->resize(kInitialSize);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    window->move(area.center() - QPoint(kInitialSize.width() / 2, kInitialSize.height() / 2));
  }
  TLOG(lcApp, QStringLiteral("Window options applied"));
  QTimer::singleShot(0, window, [window]() {
    window->show();
    window->raise();
    window->activateWindow();
  });
  // 11. Back navigation is handled by the screens themselves (there is no platform back action).
  // 12. The application object.
  // A call accepted before this start is answered by the calls that the automatic login creates.
  auto* app = new TavrelloApp(services, AccountScreensContext::production(), window);
  app->setGeometry(window->rect());
  TLOG(lcApp, QStringLiteral("Application started"));
}

// Keeps the shell filling the window.
class RootWindow : public QWidget {
 public:
  RootWindow() { setObjectName(QStringLiteral("rootWindow")); }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    for (QObject* child : children()) {
      if (auto* widget = qobject_cast<QWidget*>(child)) widget->setGeometry(rect());
    }
  }
};

}  // namespace

namespace {

// What the first screen does not need waits for its frame: the window icon (its picture is
// decoded and scaled for the window manager).
QCoro::Task<void> afterFirstFrame() {
  co_await firstFrame::released();
  QApplication::setWindowIcon(QIcon(QPixmap::fromImage(loadPicture(QStringLiteral(":/assets/icon.png")))));
}

// The window's first frame is awaited by what the first screen does not need.
void watchFirstFrame(QWidget* window) {
  firstFrame::expect();
  new FirstFrameWatch(window);
  afterFirstFrame();
}

void prepareApplication(const HostHooks& hooks) {
  QApplication::setApplicationName(QStringLiteral("Tavrello"));
  QApplication::setApplicationVersion(QStringLiteral(TAVRELLO_VERSION));
  // The one locale of the program: dates and numbers read the same on every machine.
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  setBringToFrontHandler(hooks.bringToFront);
  readCommandLine(QApplication::arguments());
  theme::captureSystemPalette();
  KeyboardAids::install();
  if (hooks.applicationCreated) hooks.applicationCreated();
}

}  // namespace

int runApplication(int argc, char** argv, const HostHooks& hooks) {
  QApplication app(argc, argv);
  prepareApplication(hooks);

  RootWindow window;
  watchFirstFrame(&window);
  bool failed = false;
  QCoro::waitFor(startUp(&window, &failed));
  if (failed) return 1;
  if (hooks.started) hooks.started(&window);
  return QApplication::exec();
}

QWidget* startEmbeddedApplication(int& argc, char** argv, const HostHooks& hooks) {
  // Lives until the process ends: the host's message loop drives it.
  static QApplication* app = new QApplication(argc, argv);
  Q_UNUSED(app);
  prepareApplication(hooks);

  auto* window = new RootWindow();
  window->setAttribute(Qt::WA_NativeWindow);
  watchFirstFrame(window);
  bool failed = false;
  QCoro::waitFor(startUp(window, &failed));
  if (failed) {
    delete window;
    return nullptr;
  }
  if (hooks.started) hooks.started(window);
  return window;
}

}  // namespace tavrello
