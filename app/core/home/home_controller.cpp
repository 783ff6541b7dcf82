/*
 * Drives the home screen: loading and clearing call history, sharing links through the clipboard,
 * pulsing the call button, updating the avatar, sending feedback and logging out. Backend work
 * goes through the HomeServices hooks, so each can be replaced. Results reach the screen through
 * the HomeView pointer, which dispose() clears; loadCallHistory, clearHistory, deleteHistoryEntry
 * and updateAvatar hold a QPointer and check both controller and view after awaiting before they
 * touch state. The call-button pulse is a chain of timer legs tied to a generation counter, so
 * after a reset or dispose stale callbacks return without acting.
 */
#include "core/home/home_controller.h"

#include "core/services/api_service.h"
#include "core/services/config_service.h"
#include "core/services/history_service.h"
#include "core/services/preferences_service.h"
#include "core/services/settings_service.h"
#include "core/services/sound_service.h"
#include "core/util/animation_curves.h"
#include "core/util/avatar_image.h"
#include "platform/log.h"

#include <QClipboard>
#include <QFile>
#include <QGuiApplication>

#include <exception>

namespace tavrello {

namespace {
// One pulse frame, about sixty frames a second.
constexpr int kFrameMs = 16;

QString errorText(const std::exception& error) { return QString::fromStdString(error.what()); }
}  // namespace

// Binds the hooks to the application's singletons; pickImage is left unset, so updateAvatar
// returns false at once with these services.
HomeServices HomeServices::instances() {
  HomeServices s;
  s.clock = &Clock::instance();
  s.webBase = ConfigService::instance().webBaseUrl();
  s.debugMode = ConfigService::instance().debugMode();
  s.tapAction = [] { return SettingsService::instance().generalSettings().historyTapAction; };
  s.getHistory = [] { return HistoryService::instance().getHistory(); };
  s.deleteEntry = [](QString username) { return HistoryService::instance().deleteEntry(std::move(username)); };
  s.clearLocalHistory = [] { return HistoryService::instance().clearHistory(); };
  s.clearServerHistory = [] { return ApiService::instance().clearCallHistory(); };
  s.remoteLog = [](QString text) { return ApiService::instance().log(std::move(text)); };
  s.sendContactMessage = [](QString text) { return ApiService::instance().sendContactMessage(std::move(text)); };
  s.stopSound = [] { return SoundService::instance().stopSound(); };
  s.clearPreferences = [] { return PreferencesService::instance().clear(); };
  s.resetSettings = [] { return SettingsService::instance().resetSettings(); };
  s.avatarSize = int(ConfigService::instance().avatarSize());
  s.updateUser = [](QByteArray avatar, QString username) {
    return ApiService::instance().updateUser(std::move(avatar), std::move(username));
  };
  s.avatarUrl = [] { return PreferencesService::instance().getAvatarUrl(); };
  s.saveAvatarUrl = [](std::optional<QString> url) { PreferencesService::instance().saveAvatarUrl(std::move(url)); };
  s.setClipboard = [](QString text) {
    // A null clipboard drops the text without a notice.
    if (auto* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
  };
  return s;
}

// A null clock in the services falls back to the shared clock.
HomeController::HomeController(QString username, HomeView& view, HomeServices services, QObject* parent)
    : QObject(parent),
      _username(std::move(username)),
      _view(&view),
      _services(std::move(services)),
      _clock(_services.clock ? *_services.clock : Clock::instance()) {}

HomeController::~HomeController() { dispose(); }

// Clearing the view and bumping the generation make pending pulse callbacks and awaiting
// coroutines stop at their next check; the destructor calls this as well, and a second call only
// bumps the generation again.
void HomeController::dispose() {
  _view = nullptr;
  _pulseTimer.cancel();
  _pulseFrames.cancel();
  ++_pulseGeneration;
}

QCoro::Task<void> HomeController::loadCallHistory() {
  QPointer<HomeController> self(this);
  // The loading state is shown before the await, so the screen reflects it at once.
  _loading = true;
  if (_view) _view->historyChanged();
  QList<CallHistoryEntry> entries;
  try {
    entries = co_await _services.getHistory();
  } catch (const std::exception& error) {
    TLOG(lcHome, QStringLiteral("Error loading call history: ") + errorText(error));
    // A failed load shows an empty list rather than keeping the previous one.
    entries.clear();
  }
  // Two loads may overlap: whichever finishes last decides what the list shows.
  if (!self || !self->_view) co_return;
  self->_history = std::move(entries);
  self->_loading = false;
  self->_view->historyChanged();
}

void HomeController::refreshHistory() {
  TLOG(lcHome, QStringLiteral("Refreshing history in HomeScreen"));
  // Without a view nothing is reloaded.
  if (!_view) return;
  _view->historyChanged();
  // The task is not awaited; the reload reports through historyChanged when it ends.
  loadCallHistory();
}

// Any input change cancels a pending or running pulse and puts the button back at full size.
void HomeController::resetPulse() {
  _pulseTimer.cancel();
  _pulseFrames.cancel();
  ++_pulseGeneration;
  _scale = 1.0;
  if (_view) _view->setCallButtonScale(_scale);
}

void HomeController::peerInputChanged(const QString& text) {
  resetPulse();
  if (!home::armsPulse(text)) return;
  // The pulse starts only after kPulseDelayMs without another change, since each keystroke cancels
  // this timer through resetPulse.
  _pulseTimer = _clock.singleShot(Milliseconds(kPulseDelayMs), this, [this, text]() {
    // The view may have gone during the delay.
    if (!_view || !home::armsPulse(text)) return;
    startPulseLeg(0);
  });
}

// Legs 0 and 2 grow to 1.2, legs 1 and 3 shrink back; a short pause sits between the two pulses.
void HomeController::startPulseLeg(int leg) {
  // Leg 4 does not exist, so the chain ends after two pulses.
  if (!_view || leg > 3) return;
  // Captured so a callback from before a reset recognises itself as stale.
  const quint64 generation = _pulseGeneration;
  const qint64 start = _clock.nowMs();
  const bool growing = leg % 2 == 0;
  _pulseFrames.cancel();
  _pulseFrames = _clock.periodic(Milliseconds(kFrameMs), this, [this, leg, start, growing, generation]() {
    if (generation != _pulseGeneration || !_view) return;
    // t is the elapsed share of kPulseLegMs, capped at 1 so the last frame lands exactly on the
    // end scale.
    const double t = std::min(1.0, double(_clock.nowMs() - start) / kPulseLegMs);
    const double eased = curves::easeInOut.transform(t);
    _scale = growing ? lerp(1.0, kPulseScale, eased) : lerp(kPulseScale, 1.0, eased);
    _view->setCallButtonScale(_scale);
    // Legs 0 and 2 go straight into the next leg, leg 1 waits kPulseGapMs before leg 2, leg 3 ends
    // the chain; each finished shrink counts one played pulse.
    if (t < 1.0) return;
    // Cancelled before the next leg or the gap replaces it, so at most one pulse timer runs.
    _pulseFrames.cancel();
    if (leg == 1) {
      ++_pulsesPlayed;
      // The gap timer reuses _pulseFrames, so a reset during the gap cancels it like the frames.
      _pulseFrames = _clock.singleShot(Milliseconds(kPulseGapMs), this, [this, generation]() {
        if (generation == _pulseGeneration) startPulseLeg(2);
      });
    } else if (leg == 3) {
      ++_pulsesPlayed;
    } else {
      startPulseLeg(leg + 1);
    }
  });
}

void HomeController::sendLog(QString text) {
  // Started without waiting: a slow or failing backend never holds up the user's action.
  if (_services.remoteLog) _services.remoteLog(std::move(text));
}

QCoro::Task<void> HomeController::shareCallMeLink(std::optional<QString> username) {
  sendLog(username ? QStringLiteral("Sending Call Me link to ") + *username
                   : QStringLiteral("Send Call Me link button pressed"));
  // The link always carries the controller's own username; the optional argument only changes the
  // log line.
  _services.setClipboard(home::personalCallLink(_services.webBase, _username));
  if (_view) _view->showNotice(QStringLiteral("Call link copied to clipboard"), NoticeKind::info, 4000);
  co_return;
}

QCoro::Task<void> HomeController::shareApp(std::optional<QString> username) {
  sendLog(username ? *username + QStringLiteral(" was just invited to Tavrello")
                   : QStringLiteral("Menu Share button pressed"));
  // As with the call link, the invitation uses the controller's own username and the argument only
  // shapes the log line.
  _services.setClipboard(home::invitationText(_services.webBase, _username));
  if (_view) _view->showNotice(QStringLiteral("Link copied to clipboard"), NoticeKind::info, 4000);
  co_return;
}

QCoro::Task<void> HomeController::clearHistory() {
  QPointer<HomeController> self(this);
  auto services = _services;  // the screen may go while we wait
  bool failed = false;
  try {
    // Server first; if either await throws, the local clear is tried once more below and the
    // notice says the server failed.
    co_await services.clearServerHistory();
    co_await services.clearLocalHistory();
  } catch (const std::exception& error) {
    TLOG(lcHome, QStringLiteral("Error clearing call history: ") + errorText(error));
    failed = true;
  }
  if (failed) {
    try {
      co_await services.clearLocalHistory();
    } catch (const std::exception& error) {
      TLOG(lcHome, QStringLiteral("Error clearing local call history: ") + errorText(error));
    }
  }
  if (!self || !self->_view) co_return;
  // Reloaded before the notice, so the list is already refreshed when the notice appears.
  co_await self->loadCallHistory();
  // Checked again because the reload awaited too.
  if (!self || !self->_view) co_return;
  self->_view->showNotice(failed ? QStringLiteral("Local call history cleared (server error)")
                                 : QStringLiteral("Call history cleared"),
                          NoticeKind::info, 4000);
}

QCoro::Task<void> HomeController::deleteHistoryEntry(QString username) {
  QPointer<HomeController> self(this);
  // An exception from deleteEntry is not caught here and reaches whoever awaits this task; the
  // list is then not reloaded.
  co_await _services.deleteEntry(username);
  if (!self || !self->_view) co_return;
  co_await self->loadCallHistory();
}

QCoro::Task<void> HomeController::logout(std::function<void()> onLogout) {
  auto services = _services;  // the logout action replaces this screen
  // Each step is awaited in order and onLogout runs only after all four finish; an exception from
  // any step skips the rest and onLogout.
  co_await services.stopSound();
  co_await services.clearPreferences();
  co_await services.clearLocalHistory();
  co_await services.resetSettings();
  if (onLogout) onLogout();
}

QCoro::Task<std::optional<QString>> HomeController::sendFeedback(QString text) {
  try {
    co_await _services.sendContactMessage(text.trimmed());
  } catch (const std::exception& error) {
    const QString message = errorText(error);
    // A missing user id gets a log-in hint, any other failure a generic retry message; success
    // returns nullopt.
    if (message.contains(QStringLiteral("User ID not found")))
      co_return QStringLiteral("Please log in again to report an issue");
    co_return QStringLiteral("Failed to send report. Please try again.");
  }
  co_return std::nullopt;
}

}  // namespace tavrello

namespace tavrello {

// Returns true only when the server reply carries data.avatar as a string, which is saved as the
// new avatar URL. No picker, a cancelled pick, a file that is not a picture or a reply of another
// shape return false without a notice; a thrown error is logged and shown as a failure notice.
QCoro::Task<bool> HomeController::updateAvatar() {
  QPointer<HomeController> self(this);
  auto services = _services;
  QString failure;
  try {
    if (!services.pickImage) co_return false;
    const std::optional<QString> path = co_await services.pickImage();
    if (!path) co_return false;
    // A missing file is thrown so it reaches the same failure notice as the other errors.
    if (!QFile::exists(*path)) throw AvatarImageError("Selected file does not exist");
    TLOG(lcHome, QStringLiteral("Selected image path: ") + *path);
    const auto processed = avatar_image::process(*path, services.avatarSize, _clock.nowMs());
    if (!processed) co_return false;  // not a picture: nothing to say
    QFile file(processed->path);
    if (!file.open(QIODevice::ReadOnly)) throw AvatarImageError("Cannot read the processed picture");
    const QByteArray jpeg = file.readAll();
    const nlohmann::ordered_json response = co_await services.updateUser(jpeg, _username);
    // Each level is checked before it is read, so a reply of another shape returns false instead
    // of reading a missing key.
    if (response.is_object() && response.contains("data") && response["data"].is_object() &&
        response["data"].contains("avatar") && response["data"]["avatar"].is_string()) {
      services.saveAvatarUrl(QString::fromStdString(response["data"]["avatar"].get<std::string>()));
      co_return true;
    }
    co_return false;
  } catch (const std::exception& error) {
    failure = errorText(error);
  }
  // Reached only after the catch, because every path through the try returns.
  TLOG(lcHome, QStringLiteral("Error in _updateAvatar: ") + failure);
  if (!self || !self->_view) co_return false;
  // An error text mentioning "permission" gets a hint about granting access; any other is shown as
  // it is.
  self->_view->showNotice(failure.contains(QStringLiteral("permission"))
                              ? QStringLiteral("Please grant camera/storage permission to select an image")
                              : QStringLiteral("Failed to process image: ") + failure,
                          NoticeKind::failure, 4000);
  co_return false;
}

}  // namespace tavrello
