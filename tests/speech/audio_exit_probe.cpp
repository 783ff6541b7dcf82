// A process that plays a sound and exits while its output is open or has just closed: the moment
// at which the audio engine's teardown can race the sound server's notifications.
//
//   audio_exit_probe <sound file> stop|open
//
// Exits with 0 when the sound played and the process went down cleanly.
#include "platform/sound_player.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() != 3 || (args[2] != QLatin1String("stop") && args[2] != QLatin1String("open"))) {
    std::fputs("usage: audio_exit_probe <sound file> stop|open\n", stderr);
    return 2;
  }
  const bool stopFirst = args[2] == QLatin1String("stop");
  auto player = tavrello::SoundPlayer::createPlatform();
  player->setReleaseMode(stopFirst ? tavrello::SoundPlayer::ReleaseMode::release : tavrello::SoundPlayer::ReleaseMode::loop);
  int status = 0;
  player->setErrorHandler([&](const QString& error) {
    std::fprintf(stderr, "%s\n", qPrintable(error));
    status = 1;
  });
  try {
    player->play(args[1]);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  QTimer::singleShot(250, &app, [&]() {
    if (stopFirst) player->stop();
    app.quit();
  });
  app.exec();
  // The player object outlives the application object, as the program's own do.
  static auto* kept = player.release();
  (void)kept;
  return status;
}
