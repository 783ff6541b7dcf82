#pragma once

namespace tavrello {

class CallsManager;

// Answering or refusing the call that rings from outside the screens (a desktop notification's
// "Accept" and "Decline"). Nothing happens when no call rings any more.
bool acceptRingingCall(CallsManager& calls);
bool declineRingingCall(CallsManager& calls);

}  // namespace tavrello
