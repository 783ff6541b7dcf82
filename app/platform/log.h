#pragma once

#include <QLoggingCategory>
#include <QString>

#include <functional>

// The debug console. Every line belongs to an area's logging category ("tavrello.chat", …) and is
// written exactly as given, one line per call, to stderr or to the sink a test installed.
//
// On Linux stderr usually ends up in the system journal, so three kinds of line are kept apart:
//   TLOG(lcChat, text)          an ordinary line, shown by default. Never a secret, never a word
//                               of a conversation.
//   TLOG_CONTENT(lcChat, text)  a line that carries conversation content (words sent or received,
//                               typed text, the preview, callback messages). Written only in debug
//                               mode (DEBUG_MODE=true) or when the area's ".content" category is
//                               enabled explicitly, e.g. QT_LOGGING_RULES="tavrello.chat.content=true".
//   TLOG_DEBUG(lcChat, text)    a line on a hot path (every animation frame): off unless enabled,
//                               e.g. QT_LOGGING_RULES="tavrello.chat.debug=true".
// The text is evaluated only when the line is written.

#define TAVRELLO_DECLARE_LOG_AREA(area)   \
  Q_DECLARE_LOGGING_CATEGORY(area)        \
  Q_DECLARE_LOGGING_CATEGORY(area##Content)

namespace tavrello {
TAVRELLO_DECLARE_LOG_AREA(lcApp)          // tavrello.app: start-up, shell, login state
TAVRELLO_DECLARE_LOG_AREA(lcConfig)       // tavrello.config: environment file, preferences store
TAVRELLO_DECLARE_LOG_AREA(lcSettings)     // tavrello.settings: settings records, store and screen
TAVRELLO_DECLARE_LOG_AREA(lcApi)          // tavrello.api: the backend's REST interface
TAVRELLO_DECLARE_LOG_AREA(lcSignaling)    // tavrello.signaling: the WebSocket connection, pending call
TAVRELLO_DECLARE_LOG_AREA(lcEvents)       // tavrello.events: event bus, deep links
TAVRELLO_DECLARE_LOG_AREA(lcPush)         // tavrello.push: push messages
TAVRELLO_DECLARE_LOG_AREA(lcPeer)         // tavrello.peer: peer connection and data channel
TAVRELLO_DECLARE_LOG_AREA(lcCalls)        // tavrello.calls: call control
TAVRELLO_DECLARE_LOG_AREA(lcChat)         // tavrello.chat: composing, receiving and showing words; the demo
TAVRELLO_DECLARE_LOG_AREA(lcSpeech)       // tavrello.speech: text-to-speech
TAVRELLO_DECLARE_LOG_AREA(lcSound)        // tavrello.sound: sound effects
TAVRELLO_DECLARE_LOG_AREA(lcHistory)      // tavrello.history: call history store and sync
TAVRELLO_DECLARE_LOG_AREA(lcAccounts)     // tavrello.accounts: login, validation, registration
TAVRELLO_DECLARE_LOG_AREA(lcHome)         // tavrello.home: home screen, drawer, account actions
TAVRELLO_DECLARE_LOG_AREA(lcUi)           // tavrello.ui: widgets, images, fonts
TAVRELLO_DECLARE_LOG_AREA(lcPlatform)     // tavrello.platform: OS adapters
TAVRELLO_DECLARE_LOG_AREA(lcCli)          // tavrello.cli: the terminal front end
}  // namespace tavrello

#define TLOG(area, text) qCInfo(area).noquote().nospace() << QString(text)
#define TLOG_CONTENT(area, text) qCDebug(area##Content).noquote().nospace() << QString(text)
#define TLOG_DEBUG(area, text) qCDebug(area).noquote().nospace() << QString(text)

namespace tavrello::log {

// Routes the lines of the "tavrello" categories to the sink or stderr, unchanged; lines of other
// categories (Qt's own) keep Qt's handling. Installed when the program starts; calling it again
// does nothing.
void installHandler();

// Debug mode writes the conversation-content lines of every area. Explicit QT_LOGGING_RULES still
// win over it, either way.
void setContentEnabled(bool enabled);
bool contentEnabled();

// Further filter rules in QT_LOGGING_RULES syntax, kept beside the debug-mode rule (a test enables
// an area's hot-path lines this way). Empty removes them.
void setExtraRules(const QString& rules);

// A line for code not yet on an area (it goes to tavrello.app). Prefer TLOG with the area.
void print(const QString& line);

using Sink = std::function<void(const QString&)>;

// Replaces the sink; returns the previous one so that a capture can restore it.
Sink setSink(Sink sink);

}  // namespace tavrello::log
