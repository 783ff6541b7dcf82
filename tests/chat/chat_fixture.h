/*
 * Provides recording fakes for the chat controller's tests, all running on a VirtualClock. ChatRig
 * fills every ChatServices hook with a lambda that writes into its own lists and counters, so a
 * test reads sent words, signaling frames, sounds, peer closes, history records and speech
 * afterwards. FakeChatView answers the hang-up dialog with a preset value and counts how often it
 * was shown. RecordingHaptics stamps each impulse with the milliseconds since it was built, which
 * equals the time since ChatRig's construction. peer() builds a message from the remote side.
 */
#pragma once

// A conversation's logic over recording fakes, on virtual time.

#include "core/chat/chat_controller.h"
#include "core/util/async.h"
#include "log_capture.h"
#include "platform/haptics.h"
#include "virtual_clock.h"

#include <QStringList>

#include <memory>
#include <optional>

namespace tavrello::chat::testing {

using tavrello::testing::LogCapture;
using tavrello::testing::VirtualClock;

// Each impulse is recorded as "heavy@N" or "medium@N", where N is milliseconds since construction.
// Vibration tests compare these strings directly.
struct RecordingHaptics : Haptics {
  explicit RecordingHaptics(VirtualClock& clock) : clock(clock) {}
  void heavyImpact() override { impacts << QStringLiteral("heavy@%1").arg(clock.nowMs() - base); }
  void mediumImpact() override { impacts << QStringLiteral("medium@%1").arg(clock.nowMs() - base); }
  VirtualClock& clock;
  // clock is declared before base, so clock is already bound when base reads it. Reordering these
  // members would read an unbound reference.
  qint64 base = clock.nowMs();
  QStringList impacts;
};

struct FakeChatView : ChatView {
  QString text;
  QStringList calls;
  // The dialog's answer; none: dismissed.
  std::optional<HangupConfirmation> answer;
  int dialogs = 0;

  void setFieldText(const QString& t) override { text = t; }
  void moveCaretToEnd() override {}
  void focusField() override {}
  void focusKeyListener() override {}
  // Counts every shown dialog, even a dismissed one, so tests can tell that the user was not asked
  // again.
  QCoro::Task<std::optional<HangupConfirmation>> confirmHangup() override {
    ++dialogs;
    co_return answer;
  }
  QCoro::Task<void> openSettings(QString tab) override {
    calls << "settings:" + tab;
    co_return;
  }
  void requestKeyListenerFocus() override { calls << "keyFocus"; }
  void showTextInput() override {}
  void hideTextInput() override { calls << "hideInput"; }
  bool hasOnScreenKeyboard() const override { return false; }
  bool isKeyboardVisible() const override { return false; }
};

// Everything the conversation touches, recorded.
struct ChatRig {
  // Every lambda captures this, so a ChatRig must not be copied or moved while a controller built
  // from its services is alive.
  ChatRig() {
    services.sendOnChannel = [this](const QString& text) {
      channel << text;
      return SendOutcome::sent;
    };
    // A fixed session id, which the signaling assertions expect verbatim in call-established and
    // hangup frames.
    services.currentSessionId = [] { return std::optional<QString>(QStringLiteral("1767268800000")); };
    services.closePeer = [this]() -> QCoro::Task<void> {
      ++closes;
      events << QStringLiteral("close");
      co_return;
    };
    services.sendSignaling = [this](const nlohmann::ordered_json& m) { signaling.push_back(m); };
    services.generalSettings = [this] { return general; };
    services.chatSettings = [this] { return chat; };
    services.presetWords = [this] { return presets; };
    services.updateGeneralSettings = [this](GeneralSettings s) -> QCoro::Task<void> {
      general = s;
      co_return;
    };
    services.loggedInUser = [] { return QStringLiteral("alice"); };
    services.debugMode = [this] { return debug; };
    services.getHistory = [this]() -> QCoro::Task<QList<CallHistoryEntry>> { co_return history; };
    // Records "user:answered", with the bool printed as a number, so an answered call to bob reads
    // "bob:1".
    services.updateHistory = [this](QString user, QDateTime, bool answered,
                                    std::optional<AppContact>) -> QCoro::Task<void> {
      recorded << QStringLiteral("%1:%2").arg(user).arg(answered);
      co_return;
    };
    // A second call while initializing or already ready returns at once. Otherwise it waits
    // ttsInitTime of virtual time; with the default 0 ms it completes on the next clock step.
    services.ttsInit = [this]() -> QCoro::Task<void> {
      if (ttsReady || ttsInitializing) co_return;
      ttsInitializing = true;
      co_await delay(clock, ttsInitTime);
      ttsInitializing = false;
      ttsReady = true;
    };
    // Words are spoken only once initialization has finished and the setting is on. Words that
    // arrive during initialization are dropped, not queued.
    services.ttsSpeak = [this](const QString& text) {
      if (ttsReady && general.textToSpeech) spoken << text;
    };
    services.ttsStop = [this]() -> QCoro::Task<void> {
      ++ttsStops;
      co_return;
    };
    services.ttsUpdateSettings = [this]() -> QCoro::Task<void> {
      ++ttsUpdates;
      co_return;
    };
    services.playSound = [this](const QString& name) { events << QStringLiteral("play ") + name; };
    services.haptics = &haptics;
  }

  // The default contact is Bob; passing nullopt makes the controller look the contact up in
  // history. It opens without a peer session, so channel state never drives the controller here.
  std::unique_ptr<ChatController> open(std::optional<AppContact> contact = AppContact("Bob", "bob", 3)) {
    ChatParams params;
    params.targetUsername = QStringLiteral("bob");
    params.contact = std::move(contact);
    params.onHangup = [this] { ++hangups; };
    auto controller = std::make_unique<ChatController>(params, services, &view, clock);
    controller->open(nullptr);
    return controller;
  }

  // A missing "type" becomes an empty string, so frames keep their position in the list.
  QStringList signalingTypes() const {
    QStringList types;
    for (const auto& m : signaling) types << QString::fromStdString(m.value("type", ""));
    return types;
  }

  // The clock is declared before haptics and the services lambdas use it. Member order here
  // matters, because haptics{clock} reads it at construction.
  VirtualClock clock;
  LogCapture log;
  GeneralSettings general;
  ChatSettings chat;
  QStringList presets{"Yes", "No"};
  bool debug = false;
  QList<CallHistoryEntry> history;
  ChatServices services;
  FakeChatView view;
  RecordingHaptics haptics{clock};
  QStringList channel;
  std::vector<nlohmann::ordered_json> signaling;
  QStringList recorded;
  QStringList spoken;
  QStringList events;  // sounds played and peer closes, in order
  int closes = 0;
  int hangups = 0;
  int ttsStops = 0;
  int ttsUpdates = 0;
  bool ttsReady = true;
  bool ttsInitializing = false;
  Milliseconds ttsInitTime{0};
};

inline Message peer(const QString& text) { return Message{text, QStringLiteral("peer")}; }

}  // namespace tavrello::chat::testing
