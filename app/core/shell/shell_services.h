#pragma once

#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace tavrello {

class CallsManager;

// What the shell needs from the services of the rest of the application. Production wires the
// singletons in (fromSingletons); tests hand in their own.
struct ShellServices {
  // Start-up steps owned by other services.
  std::function<QCoro::Task<void>()> initDeepLinks;
  std::function<void()> createSoundService;
  std::function<QCoro::Task<void>()> initSettings;
  std::function<std::optional<QString>()> rememberedUser;
  std::function<QCoro::Task<void>(std::optional<QString>)> setLastLoggedInUser;
  std::function<QCoro::Task<std::optional<QString>>()> getUserId;
  // connectUser(username, userId, firebaseToken); throws on failure.
  std::function<QCoro::Task<void>(QString, std::optional<QString>, QString)> connectUser;
  std::function<QCoro::Task<void>()> syncHistory;
  // Registers on the signaling connection; throws on failure.
  std::function<QCoro::Task<void>(QString)> registerUser;
  std::function<bool()> hasOpenChannel;
  std::function<void()> closeChannel;
  // Creates the call handler (call control) once.
  std::function<void()> createCallHandler;
  // The calls of a user who logs in; none leaves call control out.
  std::function<std::unique_ptr<CallsManager>(QString username)> createCalls;

  static ShellServices fromSingletons();
};

}  // namespace tavrello
