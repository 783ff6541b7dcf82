#pragma once

#include "core/home/home_logic.h"
#include "core/models/call_history_entry.h"
#include "core/shell/navigator_handle.h"
#include "platform/clock.h"

#include <QList>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>

namespace tavrello {

// What the home screen's logic talks to. Backend calls and stores are functions so that tests
// and other front ends supply their own; instances() wires the application's services.
struct HomeServices {
  Clock* clock = nullptr;
  QString webBase;
  bool debugMode = false;
  std::function<HistoryTapAction()> tapAction;
  std::function<QCoro::Task<QList<CallHistoryEntry>>()> getHistory;
  std::function<QCoro::Task<void>(QString)> deleteEntry;
  std::function<QCoro::Task<void>()> clearLocalHistory;
  std::function<QCoro::Task<void>()> clearServerHistory;
  std::function<QCoro::Task<void>(QString)> remoteLog;  // never fails its caller
  std::function<QCoro::Task<void>(QString)> sendContactMessage;
  std::function<QCoro::Task<void>()> stopSound;
  std::function<QCoro::Task<void>()> clearPreferences;
  std::function<QCoro::Task<void>()> resetSettings;
  std::function<void(QString)> setClipboard;
  // The avatar: picking a file (set by the screen), the configured size, the upload and the store.
  std::function<QCoro::Task<std::optional<QString>>()> pickImage;
  // Read when a picture is processed (a bad configured value must not stop the screen opening).
  std::function<int()> avatarSize;
  std::function<QCoro::Task<nlohmann::ordered_json>(QByteArray, QString)> updateUser;
  std::function<std::optional<QString>()> avatarUrl;
  std::function<void(std::optional<QString>)> saveAvatarUrl;

  static HomeServices instances();
};

// What the home logic asks of its screen.
class HomeView {
 public:
  virtual ~HomeView() = default;
  virtual void historyChanged() = 0;
  virtual void showNotice(const QString& text, NoticeKind kind, int milliseconds = 4000) = 0;
  virtual void setCallButtonScale(double scale) = 0;
};

// The home screen's own decisions: the history it shows, the call-button pulse, the account and
// sharing actions. Call control is the call controller's.
class HomeController : public QObject {
  Q_OBJECT
 public:
  static constexpr int kPulseLegMs = 800;
  static constexpr int kPulseGapMs = 100;
  static constexpr int kPulseDelayMs = 1000;
  static constexpr double kPulseScale = 1.2;

  HomeController(QString username, HomeView& view, HomeServices services, QObject* parent = nullptr);
  ~HomeController() override;

  const QString& username() const { return _username; }
  const HomeServices& services() const { return _services; }
  bool loading() const { return _loading; }
  const QList<CallHistoryEntry>& history() const { return _history; }

  // Blanks the screen while it reads the local history; a failure shows an empty history.
  QCoro::Task<void> loadCallHistory();
  void refreshHistory();

  // Every change of the peer input; a non-blank name pulses the call button a second later.
  void peerInputChanged(const QString& text);
  void resetPulse();
  int pulsesPlayed() const { return _pulsesPlayed; }
  double pulseScale() const { return _scale; }
  bool pulseArmed() const { return _pulseTimer.isActive(); }

  QCoro::Task<void> shareCallMeLink(std::optional<QString> username = std::nullopt);
  QCoro::Task<void> shareApp(std::optional<QString> username = std::nullopt);

  // Server first, then local; a failure still clears the local store. `cleared` runs once both
  // stores are done and before the list reloads, when the screen is still shown.
  QCoro::Task<void> clearHistory(std::function<void()> cleared = {});
  QCoro::Task<void> deleteHistoryEntry(QString username);
  // Sound, preferences, history and settings, then `onLogout`.
  QCoro::Task<void> logout(std::function<void()> onLogout);
  // Empty on success, else the text to show.
  QCoro::Task<std::optional<QString>> sendFeedback(QString text);
  // Pick, square, upload; true when a new avatar address was stored.
  QCoro::Task<bool> updateAvatar();

  // The screen goes: nothing acts on it afterwards.
  void dispose();
  bool shown() const { return _view != nullptr; }

 private:
  void startPulseLeg(int leg);
  void sendLog(QString text);

  QString _username;
  HomeView* _view;
  HomeServices _services;
  Clock& _clock;
  bool _loading = true;
  QList<CallHistoryEntry> _history;
  TimerHandle _pulseTimer;
  TimerHandle _pulseFrames;
  quint64 _pulseGeneration = 0;
  int _pulsesPlayed = 0;
  double _scale = 1.0;
};

}  // namespace tavrello
