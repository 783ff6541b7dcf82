/*
 * Keeps the general, chat and preset-word settings records plus the last logged-in user in memory,
 * loads them once from the shared preference store in init, and writes them back field by field
 * when a whole record is updated. Loading runs in two phases around an await on the platform
 * start-on-login check, whose answer overrides the stored flag. Any read error clears the whole
 * store, including through the clear hook the token that PreferencesService keeps, and resets
 * every record to its defaults. Each update and load ends by notifying listeners from a snapshot
 * of the listener list.
 */
#include "core/services/settings_service.h"

#include "core/services/preferences_keys.h"
#include "core/services/preferences_service.h"
#include "platform/key_value_store.h"
#include "platform/log.h"
#include "platform/start_on_login.h"

#include <QCoreApplication>

#include <stdexcept>

namespace tavrello {
namespace {

QString key(const char* name) { return QString::fromLatin1(name); }
// Text used in log lines and, in readColor, for a stored bool.
QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

// Colours may have been stored as integers or as decimal text; both read as 32-bit ARGB.
std::optional<quint32> readColor(const KeyValueStore& store, const char* name) {
  // Whatever type was stored becomes decimal text that is then parsed: a double is rounded to no
  // decimals, and a bool gives "true" or "false", which fails to parse and throws, making the load
  // clear the store.
  auto value = store.get(key(name));
  if (!value) return std::nullopt;
  QString text;
  if (auto* i = std::get_if<qint64>(&*value)) text = QString::number(*i);
  else if (auto* d = std::get_if<double>(&*value)) text = QString::number(*d, 'f', 0);
  else if (auto* s = std::get_if<QString>(&*value)) text = *s;
  else if (auto* b = std::get_if<bool>(&*value)) text = boolText(*b);
  else text = std::get<QStringList>(*value).join(QLatin1Char(','));
  bool ok = false;
  // Surrounding whitespace is trimmed, so " 42 " reads as 42.
  const qint64 number = text.trimmed().toLongLong(&ok, 10);
  if (!ok) throw std::invalid_argument(("Invalid radix-10 number: " + text).toStdString());
  // Keeps the low 32 bits: -1 becomes 0xFFFFFFFF (4294967295) and 4294967296 becomes 0.
  return static_cast<quint32>(number & 0xFFFFFFFF);
}

template <typename Enum>
Enum readIndex(const KeyValueStore& store, const char* name, Enum fallback) {
  // An absent key gives the fallback; a value outside 0..2, such as 3, throws and so makes the
  // load clear the store.
  auto index = store.getInt(key(name));
  if (!index) return fallback;
  if (*index < 0 || *index > 2) {
    throw std::out_of_range(QStringLiteral("RangeError: index %1 of %2 is out of range 0..2")
                                .arg(*index)
                                .arg(QLatin1String(name))
                                .toStdString());
  }
  return static_cast<Enum>(*index);
}

}  // namespace

SettingsService& SettingsService::instance() {
  // The same store opener as PreferencesService, so both services share one store object;
  // start-on-login is set up for this executable's path.
  static SettingsService service(openSharedPreferencesStore,
                                 StartOnLogin::createPlatform(QCoreApplication::applicationFilePath()));
  // Installs the clear hook once, the first time instance runs, so that clearing settings also
  // clears PreferencesService and its token.
  static const bool hooked = [] {
    service.setClearHook([]() -> QCoro::Task<void> { co_await PreferencesService::instance().clear(); });
    return true;
  }();
  Q_UNUSED(hooked);
  return service;
}

SettingsService::SettingsService(StoreProvider store, std::shared_ptr<StartOnLogin> startOnLogin)
    : _storeProvider(std::move(store)), _startOnLogin(std::move(startOnLogin)) {}

// _initialized is set only after the load has notified listeners, so those listeners still see
// isInitialized() return false.
QCoro::Task<void> SettingsService::init() {
  if (_initialized) co_return;
  _store = co_await _storeProvider();
  co_await _loadSettings();
  _initialized = true;
}

QCoro::Task<void> SettingsService::_loadSettings() {
  // The error is kept as text so that clearing the store, which awaits, can run after both blocks.
  bool failed = false;
  QString failure;
  try {
    const KeyValueStore& s = *_store;
    _lastLoggedInUser = s.getString(key(prefkeys::kLastLoggedInUser));

    GeneralSettings g;
    // A default record supplies every fallback, so the defaults are defined only in the settings
    // model.
    const GeneralSettings d;
    g.silentMode = s.getBool(key(prefkeys::kSilentMode)).value_or(d.silentMode);
    g.minimizeOnHangup = s.getBool(key(prefkeys::kMinimizeOnHangup)).value_or(d.minimizeOnHangup);
    g.confirmHangup = s.getBool(key(prefkeys::kConfirmHangup)).value_or(d.confirmHangup);
    g.confirmCall = s.getBool(key(prefkeys::kConfirmCall)).value_or(d.confirmCall);
    // A store that never saw the setting starts dark.
    g.themeMode = readIndex(s, prefkeys::kThemeMode, ThemeMode::dark);
    // The stored integer is narrowed to int.
    g.autoSendDelay = static_cast<int>(s.getInt(key(prefkeys::kAutoSendDelay)).value_or(d.autoSendDelay));
    g.hapticFeedback = s.getBool(key(prefkeys::kHapticFeedback)).value_or(d.hapticFeedback);
    g.startOnStartup = s.getBool(key(prefkeys::kStartOnStartup)).value_or(d.startOnStartup);
    g.showWelcomeMessage = s.getBool(key(prefkeys::kShowWelcomeMessage)).value_or(d.showWelcomeMessage);
    g.textToSpeech = s.getBool(key(prefkeys::kTextToSpeech)).value_or(d.textToSpeech);
    g.ttsRate = s.getDouble(key(prefkeys::kTtsRate)).value_or(d.ttsRate);
    g.ttsPitch = s.getDouble(key(prefkeys::kTtsPitch)).value_or(d.ttsPitch);
    g.ttsVoice = s.getString(key(prefkeys::kTtsVoice)).value_or(d.ttsVoice);
    g.historyTapAction = readIndex(s, prefkeys::kHistoryTapAction, d.historyTapAction);
    const QString review = s.getString(key(prefkeys::kLastReviewRequest)).value_or(QString());
    // An empty or unparseable date leaves lastReviewRequest at its default.
    if (!review.isEmpty()) {
      const QDateTime parsed = QDateTime::fromString(review, Qt::ISODateWithMs);
      if (parsed.isValid()) g.lastReviewRequest = parsed;
    }
    // Assigned only once every general field has been read, so a throw above leaves the previous
    // record until the failure reset.
    _generalSettings = g;
  } catch (const std::exception& error) {
    failed = true;
    failure = QString::fromStdString(error.what());
  }

  if (!failed) {
    // Awaited between the two blocks: a handler may not await.
    const bool enabled = co_await _checkWindowsStartupStatus();
    try {
      // The platform state wins: a stored true with no login entry found becomes false here and is
      // written back.
      if (enabled != _generalSettings.startOnStartup) {
        _generalSettings.startOnStartup = enabled;
        _store->setBool(key(prefkeys::kStartOnStartup), enabled);
      }

      const KeyValueStore& s = *_store;
      ChatSettings c;
      const ChatSettings d;
      c.fontFamily = s.getString(key(prefkeys::kFontFamily)).value_or(d.fontFamily);
      c.fontSize = s.getDouble(key(prefkeys::kFontSize)).value_or(d.fontSize);
      c.isOutlined = s.getBool(key(prefkeys::kIsOutlined)).value_or(d.isOutlined);
      c.outlineSize = s.getDouble(key(prefkeys::kOutlineSize)).value_or(d.outlineSize);
      // Each colour goes through readColor, which throws on text that is not a number.
      c.outlineColor = readColor(s, prefkeys::kOutlineColor).value_or(d.outlineColor);
      c.animationSpeed = s.getDouble(key(prefkeys::kAnimationSpeed)).value_or(d.animationSpeed);
      c.outgoingColor = readColor(s, prefkeys::kOutgoingColor).value_or(d.outgoingColor);
      c.incomingColor = readColor(s, prefkeys::kIncomingColor).value_or(d.incomingColor);
      c.wordOpacity = s.getDouble(key(prefkeys::kWordOpacity)).value_or(d.wordOpacity);
      c.showWordTrail = s.getBool(key(prefkeys::kShowWordTrail)).value_or(d.showWordTrail);
      c.alwaysUppercase = s.getBool(key(prefkeys::kAlwaysUppercase)).value_or(d.alwaysUppercase);
      c.isBold = s.getBool(key(prefkeys::kIsBold)).value_or(d.isBold);
      // Bold implies outlined; the record is repaired and the repair is persisted at load,
      // matching updateChatSettings.
      if (c.isBold && !c.isOutlined) {
        c.isOutlined = true;
        _store->setBool(key(prefkeys::kIsOutlined), true);
      }
      _chatSettings = c;

      // An absent list gives the default preset words, not an empty list.
      _presetWordsSettings.presetWords =
          s.getStringList(key(prefkeys::kPresetWords)).value_or(PresetWordsSettings::defaultWords());
    } catch (const std::exception& error) {
      failed = true;
      failure = QString::fromStdString(error.what());
    }
  }

  // Any failure in either phase wipes the store and resets every record, including a general
  // record already assigned before a second-phase failure.
  if (failed) {
    TLOG(lcSettings, QStringLiteral("Error loading settings: ") + failure);
    co_await clearStore();
    _lastLoggedInUser.reset();
    _generalSettings = GeneralSettings{};
    _chatSettings = ChatSettings{};
    _presetWordsSettings = PresetWordsSettings{};
  }
  // Listeners are notified after a failed load as well as after a successful one.
  notifyListeners();
}

// Enabled means the check printed non-whitespace output; its exit code is not consulted, and an
// exception reads as disabled.
QCoro::Task<bool> SettingsService::_checkWindowsStartupStatus() {
  CommandResult result;
  try {
    result = co_await _startOnLogin->check();
  } catch (const std::exception& error) {
    TLOG(lcSettings, QStringLiteral("Error checking startup status: ") + QString::fromStdString(error.what()));
    co_return false;
  }
  TLOG(lcSettings, QStringLiteral("Check status stdout: ") + result.stdoutText);
  TLOG(lcSettings, QStringLiteral("Check status stderr: ") + result.stderrText);
  co_return !result.stdoutText.trimmed().isEmpty();
}

QCoro::Task<void> SettingsService::_updateWindowsStartup(bool enable) {
  TLOG(lcSettings, QStringLiteral("Operation: ") + (enable ? QStringLiteral("Enable") : QStringLiteral("Disable")) +
             QStringLiteral(" startup"));
  TLOG(lcSettings, QStringLiteral("Current exe path: ") + QCoreApplication::applicationFilePath());
  CommandResult result;
  QString error;
  try {
    TLOG(lcSettings, QStringLiteral("Executing command: ") + _startOnLogin->updateCommand(enable));
    // On an exception the error is logged and the method returns without verifying; callers
    // re-check the status themselves.
    result = co_await _startOnLogin->update(enable);
  } catch (const std::exception& e) {
    error = QString::fromStdString(e.what());
  }
  if (!error.isEmpty()) {
    TLOG(lcSettings, QStringLiteral("Error updating startup settings: ") + error);
    co_return;
  }
  TLOG(lcSettings, QStringLiteral("Exit code: ") + QString::number(result.exitCode));
  TLOG(lcSettings, QStringLiteral("Stdout: ") + result.stdoutText);
  TLOG(lcSettings, QStringLiteral("Stderr: ") + result.stderrText);
  // Checked again only for the log; the result is not returned.
  const bool verified = co_await _checkWindowsStartupStatus();
  TLOG(lcSettings, QStringLiteral("Verification - Startup enabled: ") + boolText(verified));
}

QCoro::Task<void> SettingsService::updateGeneralSettings(GeneralSettings settings) {
  // The platform is touched only when the flag changes, and the stored value is whatever the check
  // reports afterwards, so an update that did not take effect is saved as the real state.
  if (settings.startOnStartup != _generalSettings.startOnStartup) {
    TLOG(lcSettings, QStringLiteral("Startup setting changed from ") + boolText(_generalSettings.startOnStartup) +
               QStringLiteral(" to ") + boolText(settings.startOnStartup));
    co_await _updateWindowsStartup(settings.startOnStartup);
    settings.startOnStartup = co_await _checkWindowsStartupStatus();
  }
  // Every field is written, including unchanged ones.
  _generalSettings = settings;
  KeyValueStore& s = *_store;
  s.setBool(key(prefkeys::kSilentMode), settings.silentMode);
  s.setBool(key(prefkeys::kMinimizeOnHangup), settings.minimizeOnHangup);
  s.setBool(key(prefkeys::kConfirmHangup), settings.confirmHangup);
  s.setBool(key(prefkeys::kConfirmCall), settings.confirmCall);
  s.setInt(key(prefkeys::kThemeMode), static_cast<int>(settings.themeMode));
  s.setInt(key(prefkeys::kAutoSendDelay), settings.autoSendDelay);
  s.setBool(key(prefkeys::kHapticFeedback), settings.hapticFeedback);
  s.setBool(key(prefkeys::kStartOnStartup), settings.startOnStartup);
  s.setBool(key(prefkeys::kShowWelcomeMessage), settings.showWelcomeMessage);
  s.setBool(key(prefkeys::kTextToSpeech), settings.textToSpeech);
  s.setDouble(key(prefkeys::kTtsRate), settings.ttsRate);
  s.setDouble(key(prefkeys::kTtsPitch), settings.ttsPitch);
  s.setString(key(prefkeys::kTtsVoice), settings.ttsVoice);
  s.setInt(key(prefkeys::kHistoryTapAction), static_cast<int>(settings.historyTapAction));
  // A missing date removes the key, so the next load leaves it unset.
  if (!settings.lastReviewRequest) {
    s.remove(key(prefkeys::kLastReviewRequest));
  } else {
    s.setString(key(prefkeys::kLastReviewRequest), settings.lastReviewRequest->toString(Qt::ISODateWithMs));
  }
  // Only general settings reach the speech listener, which is awaited before other listeners run.
  if (_speech) co_await _speech->updateSettings();
  notifyListeners();
}

QCoro::Task<void> SettingsService::updateChatSettings(ChatSettings settings) {
  // Same bold-implies-outlined repair as at load.
  if (settings.isBold && !settings.isOutlined) settings.isOutlined = true;
  _chatSettings = settings;
  KeyValueStore& s = *_store;
  s.setString(key(prefkeys::kFontFamily), settings.fontFamily);
  s.setDouble(key(prefkeys::kFontSize), settings.fontSize);
  s.setBool(key(prefkeys::kIsOutlined), settings.isOutlined);
  s.setDouble(key(prefkeys::kOutlineSize), settings.outlineSize);
  s.setInt(key(prefkeys::kOutlineColor), settings.outlineColor);
  s.setDouble(key(prefkeys::kAnimationSpeed), settings.animationSpeed);
  s.setInt(key(prefkeys::kOutgoingColor), settings.outgoingColor);
  s.setInt(key(prefkeys::kIncomingColor), settings.incomingColor);
  s.setDouble(key(prefkeys::kWordOpacity), settings.wordOpacity);
  s.setBool(key(prefkeys::kShowWordTrail), settings.showWordTrail);
  s.setBool(key(prefkeys::kAlwaysUppercase), settings.alwaysUppercase);
  s.setBool(key(prefkeys::kIsBold), settings.isBold);
  notifyListeners();
  co_return;
}

QCoro::Task<void> SettingsService::updatePresetSettings(PresetWordsSettings settings) {
  _presetWordsSettings = settings;
  _store->setStringList(key(prefkeys::kPresetWords), settings.presetWords);
  notifyListeners();
  co_return;
}

QCoro::Task<void> SettingsService::setLastLoggedInUser(std::optional<QString> username) {
  // Works before init by fetching the store itself; the other settings records are not loaded
  // here.
  if (!_store) _store = co_await _storeProvider();
  _lastLoggedInUser = username;
  if (!username) {
    _store->remove(key(prefkeys::kLastLoggedInUser));
  } else {
    _store->setString(key(prefkeys::kLastLoggedInUser), *username);
  }
  notifyListeners();
}

QCoro::Task<void> SettingsService::resetSettings() {
  if (!_store) _store = co_await _storeProvider();
  // The records are reset before the store is cleared, so the listeners notified below see the
  // defaults.
  _generalSettings = GeneralSettings{};
  _chatSettings = ChatSettings{};
  _presetWordsSettings = PresetWordsSettings{};
  co_await clearStore();
  notifyListeners();
}

QCoro::Task<void> SettingsService::clearStore() {
  QString error;
  try {
    // If clearing the store throws, the hook does not run; errors from either step are logged, not
    // rethrown.
    _store->clear();
    if (_clearHook) co_await _clearHook();
  } catch (const std::exception& e) {
    error = QString::fromStdString(e.what());
  }
  if (!error.isEmpty()) TLOG(lcSettings, QStringLiteral("Error clearing the preferences store: ") + error);
}

SettingsService::ListenerId SettingsService::addListener(Listener listener) {
  // Ids start at 1 and only increase, so a removed id is never handed out again.
  const ListenerId id = _nextListenerId++;
  _listeners.emplace_back(id, std::move(listener));
  return id;
}

void SettingsService::removeListener(ListenerId id) {
  // An unknown id removes nothing.
  std::erase_if(_listeners, [id](const auto& entry) { return entry.first == id; });
}

void SettingsService::notifyListeners() {
  // A listener may remove itself (or another) while being notified.
  const auto listeners = _listeners;
  // Iterates over the snapshot, so a listener added during notification is not called in this
  // round.
  for (const auto& [id, listener] : listeners) {
    // A listener removed by an earlier one in this round is skipped.
    const bool stillRegistered =
        std::any_of(_listeners.begin(), _listeners.end(), [id = id](const auto& e) { return e.first == id; });
    if (stillRegistered) listener();
  }
}

}  // namespace tavrello
