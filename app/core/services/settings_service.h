#pragma once

#include "core/models/settings.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tavrello {

class KeyValueStore;
class StartOnLogin;

// Whoever speaks incoming words re-applies rate, pitch and voice when the general settings change.
class SpeechSettingsListener {
 public:
  virtual ~SpeechSettingsListener() = default;
  virtual QCoro::Task<void> updateSettings() = 0;
};

// The user's settings records, persisted field by field, with change notification.
class SettingsService {
 public:
  using Listener = std::function<void()>;
  using ListenerId = int;
  using StoreProvider = std::function<QCoro::Task<std::shared_ptr<KeyValueStore>>()>;

  static SettingsService& instance();
  SettingsService(StoreProvider store, std::shared_ptr<StartOnLogin> startOnLogin);

  QCoro::Task<void> init();
  bool isInitialized() const { return _initialized; }

  const GeneralSettings& generalSettings() const { return _generalSettings; }
  const ChatSettings& chatSettings() const { return _chatSettings; }
  const PresetWordsSettings& presetWordsSettings() const { return _presetWordsSettings; }
  const std::optional<QString>& lastLoggedInUser() const { return _lastLoggedInUser; }

  // Whole records: the given record replaces the stored one.
  QCoro::Task<void> updateGeneralSettings(GeneralSettings settings);
  QCoro::Task<void> updateChatSettings(ChatSettings settings);
  QCoro::Task<void> updatePresetSettings(PresetWordsSettings settings);

  // One change applied to the record as it is stored when the change is written (after any wait),
  // so that screens which each keep a copy never write back each other's older values.
  using GeneralChange = std::function<void(GeneralSettings&)>;
  using ChatChange = std::function<void(ChatSettings&)>;
  using PresetChange = std::function<void(PresetWordsSettings&)>;
  QCoro::Task<void> changeGeneralSettings(GeneralChange change);
  QCoro::Task<void> changeChatSettings(ChatChange change);
  QCoro::Task<void> changePresetSettings(PresetChange change);
  QCoro::Task<void> setLastLoggedInUser(std::optional<QString> username);
  QCoro::Task<void> resetSettings();

  ListenerId addListener(Listener listener);
  void removeListener(ListenerId id);

  void setSpeechListener(SpeechSettingsListener* speech) { _speech = speech; }
  // Run whenever the whole store is cleared, for what lives outside it (the protected token).
  void setClearHook(std::function<QCoro::Task<void>()> hook) { _clearHook = std::move(hook); }

  QCoro::Task<void> _loadSettings();
  QCoro::Task<bool> _checkWindowsStartupStatus();
  QCoro::Task<void> _updateWindowsStartup(bool enable);

 private:
  void notifyListeners();
  QCoro::Task<void> clearStore();

  StoreProvider _storeProvider;
  std::shared_ptr<StartOnLogin> _startOnLogin;
  std::shared_ptr<KeyValueStore> _store;
  bool _initialized = false;
  GeneralSettings _generalSettings;
  ChatSettings _chatSettings;
  PresetWordsSettings _presetWordsSettings;
  std::optional<QString> _lastLoggedInUser;
  std::vector<std::pair<ListenerId, Listener>> _listeners;
  ListenerId _nextListenerId = 1;
  SpeechSettingsListener* _speech = nullptr;
  std::function<QCoro::Task<void>()> _clearHook;
};

}  // namespace tavrello
