#pragma once

#include "core/models/app_contact.h"
#include "core/models/callback_event.h"
#include "core/util/async.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace tavrello {

class PreferencesService;

// A broadcast stream: every listener present when a value is emitted receives it, later, on the
// event loop (never inside add). A listener cancelled before delivery gets nothing.
template <typename T>
class Broadcast {
 public:
  using ListenerId = int;

  ListenerId listen(std::function<void(const T&)> listener) {
    const ListenerId id = _state->nextId++;
    _state->listeners.emplace(id, std::move(listener));
    return id;
  }
  void cancel(ListenerId id) { _state->listeners.erase(id); }
  bool hasListeners() const { return !_state->listeners.empty(); }

  void add(T value) {
    std::vector<ListenerId> ids;
    for (const auto& entry : _state->listeners) ids.push_back(entry.first);
    std::weak_ptr<State> weak = _state;
    QMetaObject::invokeMethod(
        _context.get(),
        [weak, ids = std::move(ids), value = std::move(value)]() {
          for (ListenerId id : ids) {
            auto state = weak.lock();
            if (!state) return;
            auto it = state->listeners.find(id);
            if (it == state->listeners.end()) continue;
            auto listener = it->second;  // the listener may cancel itself
            listener(value);
          }
        },
        Qt::QueuedConnection);
  }

 private:
  struct State {
    ListenerId nextId = 1;
    std::map<ListenerId, std::function<void(const T&)>> listeners;
  };
  std::shared_ptr<State> _state = std::make_shared<State>();
  std::unique_ptr<QObject> _context = std::make_unique<QObject>();
};

struct NoPayload {};

// The shared call state and the callback events between the services and the home screen.
class EventBusService {
 public:
  static EventBusService& instance();
  explicit EventBusService(PreferencesService& preferences);

  // ---- Call state (changed by call control only) ----
  bool tryStartCall();
  void setCallState(std::optional<AppContact> contact, std::optional<QString> sessionId, bool isOutgoing,
                    std::optional<QString> otherParty);
  void clearCallState();
  void endCall();
  void setInActiveCall(bool inCall);
  // Sets or clears the starting flag alone (call control keeps it in step with its calls).
  void setStartingCall(bool starting) { _isStartingCall = starting; }
  void createCallInitiatedCompleter();
  void completeCallInitiated();
  // The kept completion ("call-initiated" arrived); none when there is none.
  std::optional<Completion<bool>> callInitiatedCompleter() const { return _callInitiated; }
  void dropCallInitiatedCompleter() { _callInitiated.reset(); }
  void updateCurrentOutgoingContactAvatar(std::optional<QString> avatarPath);

  bool isStartingCall() const { return _isStartingCall; }
  bool isInActiveCall() const { return _isInActiveCall; }
  std::optional<QString> outgoingCallRecipient;
  std::optional<QString> currentSessionId;
  std::optional<AppContact> currentOutgoingContact;
  bool isOutgoingCall = false;

  // ---- Callback events ----
  QCoro::Task<void> requestCallback(QString username, std::optional<AppContact> contact);
  QCoro::Task<std::optional<CallbackEvent>> checkPendingCallback();
  QCoro::Task<void> clearPendingCallback();
  void markSubscriptionActive(bool active = true) { hasActiveSubscription = active; }

  Broadcast<CallbackEvent> onCallbackRequested;
  Broadcast<NoPayload> onCallDeclined;
  bool isProcessingCallback = false;
  bool hasActiveSubscription = false;

 private:
  PreferencesService& _preferences;
  std::optional<Completion<bool>> _callInitiated;
  bool _isStartingCall = false;
  bool _isInActiveCall = false;
};

}  // namespace tavrello
