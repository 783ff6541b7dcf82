#include "core/calls/ringing_call.h"

#include "core/calls/call_controller.h"

namespace tavrello {

bool acceptRingingCall(CallController& calls) {
  if (!calls.incomingCaller()) return false;
  calls.acceptCall();
  return true;
}

bool declineRingingCall(CallController& calls) {
  if (!calls.incomingCaller()) return false;
  calls.declineCall();
  return true;
}

}  // namespace tavrello
