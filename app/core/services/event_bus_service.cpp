/*
 * Holds the process-wide call flags and current call details, and relays callback requests to
 * listeners of onCallbackRequested. When no listener subscription is marked active yet, a callback
 * request is also parked in preferences so checkPendingCallback can pick it up after start-up.
 * tryStartCall, setInActiveCall and endCall keep two guard flags that stop overlapping calls, and
 * the kept call-initiated completion lets one party await the "call-initiated" signal.
 * requestCallback and checkPendingCallback share isProcessingCallback, so only one of them runs at
 * a time. Both clear that flag even when they fail, and then rethrow.
 */
#include "core/services/event_bus_service.h"

#include "core/services/preferences_keys.h"
#include "core/services/preferences_service.h"
#include "platform/log.h"

#include <nlohmann/json.hpp>

namespace tavrello {
namespace {
QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }
QString pendingCallbackKey() { return QString::fromLatin1(prefkeys::kPendingCallback); }
}  // namespace

// Built on first use and bound to the preferences singleton for its whole life.
EventBusService& EventBusService::instance() {
  static EventBusService service(PreferencesService::instance());
  return service;
}

EventBusService::EventBusService(PreferencesService& preferences) : _preferences(preferences) {}

// Refuses while either guard flag is set. Otherwise it claims the starting flag, which stays set
// until endCall, clearCallState or setStartingCall(false) clears it.
bool EventBusService::tryStartCall() {
  if (_isStartingCall || _isInActiveCall) {
    TLOG(lcEvents, QStringLiteral("Call already in progress, skipping duplicate attempt"));
    return false;
  }
  _isStartingCall = true;
  return true;
}

// Only the optionals that hold a value overwrite. A nullopt keeps the earlier value, so clearing
// needs clearCallState. isOutgoing is always overwritten.
void EventBusService::setCallState(std::optional<AppContact> contact, std::optional<QString> sessionId,
                                   bool isOutgoing, std::optional<QString> otherParty) {
  if (contact) currentOutgoingContact = std::move(contact);
  if (sessionId) currentSessionId = std::move(sessionId);
  if (otherParty) outgoingCallRecipient = std::move(otherParty);
  isOutgoingCall = isOutgoing;
}

// Also drops both guard flags, so the next tryStartCall succeeds.
void EventBusService::clearCallState() {
  outgoingCallRecipient.reset();
  currentSessionId.reset();
  currentOutgoingContact.reset();
  isOutgoingCall = false;
  _isStartingCall = false;
  _isInActiveCall = false;
}

// Ends in clearCallState, so the net effect is the same as calling it directly.
void EventBusService::endCall() {
  _isStartingCall = false;
  _isInActiveCall = false;
  clearCallState();
}

void EventBusService::setInActiveCall(bool inCall) {
  _isInActiveCall = inCall;
  TLOG(lcEvents, QStringLiteral("Set in active call: ") + boolText(inCall));
}

// Replaces any kept completion with a new one that is not yet done.
void EventBusService::createCallInitiatedCompleter() { _callInitiated.emplace(); }

// Does nothing when no completion is kept or it is already done, so repeated signals are harmless.
void EventBusService::completeCallInitiated() {
  TLOG(lcEvents, QStringLiteral("Completing call initiated with value: true"));
  if (!_callInitiated || _callInitiated->isDone()) {
    TLOG(lcEvents, QStringLiteral("Call initiated completer is already completed or null"));
    return;
  }
  auto completion = *_callInitiated;  // a resumed waiter may drop the kept one
  completion.complete(true);
}

// Only the avatar is replaced. Without a current contact this is a no-op.
void EventBusService::updateCurrentOutgoingContactAvatar(std::optional<QString> avatarPath) {
  if (currentOutgoingContact) currentOutgoingContact = currentOutgoingContact->copyWith(std::move(avatarPath));
}

QCoro::Task<void> EventBusService::requestCallback(QString username, std::optional<AppContact> contact) {
  // A second request while one is running is dropped, not queued.
  if (isProcessingCallback) {
    TLOG(lcEvents, QStringLiteral("Already processing a callback, skipping duplicate"));
    co_return;
  }
  isProcessingCallback = true;
  TLOG(lcEvents, QStringLiteral("requestCallback setting isProcessingCallback to true"));
  CallbackEvent event(username, std::move(contact));
  std::exception_ptr failure;
  try {
    // With no active subscription the event is written as JSON under the pending key, overwriting
    // any earlier one, and it is still emitted.
    const bool coldStart = !hasActiveSubscription;
    TLOG(lcEvents, QStringLiteral("Is cold start? ") + boolText(coldStart) + QStringLiteral(" (hasActiveSubscription: ") +
               boolText(hasActiveSubscription) + QStringLiteral(")"));
    if (coldStart) {
      TLOG(lcEvents, QStringLiteral("Cold start detected, storing callback in preferences"));
      co_await _preferences.setString(pendingCallbackKey(), QString::fromStdString(event.toJson().dump()));
    } else {
      TLOG(lcEvents, QStringLiteral("Not a cold start, skipping preference storage"));
    }
    TLOG(lcEvents, QStringLiteral("******************** Emitting callback event for: ") + username);
    // Delivery is queued onto the event loop and reaches only the listeners registered at this
    // moment.
    onCallbackRequested.add(event);
    TLOG(lcEvents, QStringLiteral("******************** Emitted callback event for: ") + username);
  } catch (...) {
    // The error is held so that the flag can be reset before it propagates.
    failure = std::current_exception();
  }
  isProcessingCallback = false;
  if (failure) std::rethrow_exception(failure);
}

// Returns nullopt while another callback operation holds the flag, without reading storage.
QCoro::Task<std::optional<CallbackEvent>> EventBusService::checkPendingCallback() {
  if (isProcessingCallback) {
    TLOG(lcEvents, QStringLiteral("Skipping check, already processing a callback"));
    co_return std::nullopt;
  }
  isProcessingCallback = true;
  std::optional<CallbackEvent> event;
  std::exception_ptr failure;
  try {
    const auto stored = co_await _preferences.getString(pendingCallbackKey());
    if (stored) {
      TLOG(lcEvents, QStringLiteral("Found pending callback in storage"));
      // Removed before parsing, so a stored text that cannot be parsed is discarded rather than
      // found again on every check. A parse error is only logged and yields nullopt, while storage
      // errors are rethrown.
      co_await _preferences.remove(pendingCallbackKey());
      try {
        event = CallbackEvent::fromJson(nlohmann::ordered_json::parse(stored->toStdString()));
      } catch (const std::exception& error) {
        TLOG(lcEvents, QStringLiteral("Error parsing pending callback: ") + QString::fromUtf8(error.what()));
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Cleared on failure too: a flag left set would refuse every later callback.
  isProcessingCallback = false;
  if (failure) std::rethrow_exception(failure);
  co_return event;
}

// Does not check isProcessingCallback. It reads the key back only for the log, which shows "null"
// once the key is gone.
QCoro::Task<void> EventBusService::clearPendingCallback() {
  co_await _preferences.remove(pendingCallbackKey());
  const auto after = co_await _preferences.getString(pendingCallbackKey());
  TLOG(lcEvents, QStringLiteral("Did it clear?Cleared pending callback from storage: ") +
             after.value_or(QStringLiteral("null")));
}

}  // namespace tavrello
