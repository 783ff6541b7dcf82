#pragma once

namespace tavrello {

class CallController;

// Answering or refusing the call that rings from outside the screens (a desktop notification's
// "Accept" and "Decline"). Nothing happens when no call rings any more.
bool acceptRingingCall(CallController& calls);
bool declineRingingCall(CallController& calls);

}  // namespace tavrello
