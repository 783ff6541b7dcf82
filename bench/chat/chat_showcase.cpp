// Two conversation screens in one window, joined by an in-process link instead of a data
// channel: what one side types arrives on the other side as the peer's word. Types a short
// exchange, then saves a picture of the window (argument 1) and exits.

#include "core/chat/chat_controller.h"
#include "ui/screens/chat/chat_screen.h"
#include "ui/screens/chat/hidden_input.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QPointer>
#include <QTimer>

#include <functional>

using namespace tavrello;

namespace {

chat::ChatServices linkedServices(std::function<chat::ChatController*()> other, ThemeMode theme) {
  chat::ChatServices s;
  // Stands in for the data channel: the text is handed to the other screen's controller as a
  // message from "peer", and the send reports success at once without waiting for delivery.
  s.sendOnChannel = [other](const QString& text) {
    // Delivery runs from the event loop 30 ms later rather than inside the sender's call, and the
    // peer is looked up only then, so a screen closed in between receives nothing.
    QTimer::singleShot(30, [other, text] {
      if (auto* peer = other()) peer->receive(Message{text, QStringLiteral("peer")});
    });
    return chat::SendOutcome::sent;
  };
  s.generalSettings = [theme] {
    GeneralSettings g;
    g.themeMode = theme;
    g.autoSendDelay = 2000;
    return g;
  };
  s.chatSettings = [] { return ChatSettings(); };
  s.presetWords = [] { return PresetWordsSettings().presetWords; };
  s.loggedInUser = [] { return QStringLiteral("me"); };
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // The picture goes to argument 1, or to chat.png in the working directory when no argument is
  // given.
  const QString output = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("chat.png");

  QWidget window;
  window.setWindowTitle(QStringLiteral("Tavrello"));
  auto* layout = new QHBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);

  QPointer<ChatScreen> alice;
  QPointer<ChatScreen> bob;
  const auto controllerOf = [](QPointer<ChatScreen>& screen) {
    // The getter reads the QPointer by reference on every call, so Alice's services can be built
    // while bob is still null and still reach Bob's controller once it exists; both QPointers stay
    // alive in main until exec returns.
    return [&screen]() -> chat::ChatController* { return screen ? &screen->controller() : nullptr; };
  };
  chat::ChatParams toBob{QStringLiteral("bob"), AppContact(QStringLiteral("Bob"), QStringLiteral("bob"), 5),
                         QStringLiteral("1767268800000"), [] {}, {}};
  chat::ChatParams toAlice{QStringLiteral("alice"), AppContact(QStringLiteral("Alice"), QStringLiteral("alice"), 2),
                           QStringLiteral("1767268800000"), [] {}, {}};
  alice = new ChatScreen(toBob, linkedServices(controllerOf(bob), ThemeMode::light), nullptr);
  bob = new ChatScreen(toAlice, linkedServices(controllerOf(alice), ThemeMode::dark), nullptr);
  layout->addWidget(alice);
  layout->addWidget(bob);
  window.resize(900, 760);
  window.show();

  // Each entry: when (ms), who types, what arrives in the hidden input.
  struct Keys {
    int at;
    bool fromAlice;
    QString text;
  };
  const std::vector<Keys> script{
      {700, true, "Hello "},  {1300, false, "Hi "},      {1700, true, "how "},     {2100, true, "are "},
      {2400, false, "\U0001F44B"}, {2600, true, "you?"}, {3000, false, "great, "}, {3400, false, "thanks!"},
      {3800, true, "typi"},   {3900, false, "__TYPING__"}};
  for (const Keys& k : script) {
    // The window is the timer's context, so pending steps are dropped if it is destroyed; k is
    // captured by copy because the loop variable is gone before the timer fires.
    QTimer::singleShot(k.at, &window, [&, k] {
      ChatScreen* from = k.fromAlice ? alice.data() : bob.data();
      if (!from) return;
      if (k.text == QLatin1String("__TYPING__")) {
        // Bob is typing: Alice's avatar pulses.
        from->input()->insertPlainText(QStringLiteral("s"));
        return;
      }
      // Inserts one character at a time. For the single-emoji entry, which is a surrogate pair,
      // the high half is skipped and the low half inserts the whole text, so the emoji arrives in
      // one insertion.
      for (const QChar c : k.text) {
        if (c.isHighSurrogate()) continue;
        const QString piece = c.isLowSurrogate() ? k.text : QString(c);
        from->input()->insertPlainText(piece);
      }
    });
  }
  // Leaves 400 ms after the last script step, at 3900 ms, for the 30 ms relays and repaints to
  // land before the window is grabbed.
  QTimer::singleShot(4300, &window, [&] {
    window.grab().save(output);
    app.quit();
  });
  return app.exec();
}
