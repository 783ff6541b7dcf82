// The conversation: words of both sides on their way up, the word being typed and the presets.
#include "shooter.h"

#include "chat_fixture.h"

#include "core/models/settings.h"
#include "ui/screens/chat/chat_screen.h"
#include "ui/screens/chat/hidden_input.h"

#include <QApplication>
#include <QTest>

namespace tavrello::visual {

// Builds one chat screen with a fixed peer and the default preset words, and shoots it
// mid-conversation.
void shootConversation(Shooter& shooter) {
  using namespace std::chrono_literals;
  chat::testing::ChatRig rig;
  rig.general.showWelcomeMessage = false;
  // The chat's own theme setting follows the shooter's, so each pass draws in its theme.
  rig.general.themeMode = shooter.dark() ? ThemeMode::dark : ThemeMode::light;
  rig.presets = PresetWordsSettings::defaultWords();
  chat::ChatParams params;
  params.targetUsername = QStringLiteral("bob");
  params.contact = AppContact(QStringLiteral("Bob"), QStringLiteral("bob"), 3);
  params.onHangup = [] {};
  ChatScreen screen(params, rig.services, nullptr, rig.clock);
  screen.resize(kWidth, kHeight);
  screen.show();
  settle();
  // Each step is followed by a fixed clock advance, so words still moving up are caught at the
  // same positions on every run.
  screen.controller().receive(chat::testing::peer(QStringLiteral("hello")));
  rig.clock.advance(700ms);
  screen.controller().receive(chat::testing::peer(QStringLiteral("\U0001F44B")));
  rig.clock.advance(400ms);
  screen.controller().composer().tapPreset(QStringLiteral("lol"));
  rig.clock.advance(300ms);
  // Types three letters, leaving a word in progress when the picture is taken.
  QTest::keyClicks(screen.input(), QStringLiteral("wor"));
  rig.clock.advance(200ms);
  shooter.take(screen, QStringLiteral("conversation"));
}

}  // namespace tavrello::visual
