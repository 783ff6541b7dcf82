#pragma once

#include "core/calls/calls_manager.h"
#include "core/shell/tavrello_state.h"
#include "ui/screens/accounts/account_screens.h"

#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

class QStackedLayout;

namespace tavrello {

class Navigator;
class Splash;

// The shell: the splash while starting, then the navigator with the login or home screen, in
// the theme of the settings. A resumed call's conversation replaces the whole stack; when it
// ends, a home screen comes back.
class TavrelloApp : public QWidget {
  Q_OBJECT
 public:
  explicit TavrelloApp(ShellServices services, AccountScreensContext accounts = AccountScreensContext::production(),
                       QWidget* parent = nullptr);
  ~TavrelloApp() override;

  TavrelloState& state() { return *_state; }
  Navigator* navigator() const { return _navigator; }
  bool showingSplash() const;

  bool hasRoot() const;

 private:
  void rebuild();
  void watchCalls(CallsManager* calls);
  void showConversationAsRoot(Call* call);
  void showHomeAsRoot();
  void applyTheme(bool dark);

  AccountScreensContext _accounts;
  std::unique_ptr<TavrelloState> _state;
  QStackedLayout* _layers;
  Splash* _splash;
  Navigator* _navigator;
  bool _rootShown = false;
  std::optional<QString> _rootUser;
  QPointer<Call> _waitingConversation;  // a resumed conversation that came before the first screen
  std::optional<bool> _dark;
};

}  // namespace tavrello
