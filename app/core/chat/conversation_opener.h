#pragma once

#include "core/chat/chat_controller.h"

namespace tavrello {
class WebRTCService;
}

namespace tavrello::chat {

// How call control opens the conversation once the data channel of a call is up. The screen
// reads and writes the words through `peer`; `params.onHangup` tells the opener that the
// conversation has ended (once), and the opener then removes
// the screen.
class ConversationOpener {
 public:
  virtual ~ConversationOpener() = default;
  virtual void openConversation(WebRTCService& peer, ChatParams params) = 0;
  // Removes the conversation screen if one is shown.
  virtual void closeConversation() = 0;
};

}  // namespace tavrello::chat
