#include "core/calls/ringing_call.h"

#include "core/calls/calls_manager.h"

namespace tavrello {

namespace {

// A ringing call whose identifier an "error" took away can be neither accepted nor declined.
bool answerable(const CallsManager& calls) { return calls.ringing() && !calls.ringing()->isDetached(); }

}  // namespace

bool acceptRingingCall(CallsManager& calls) {
  if (!answerable(calls)) return false;
  calls.accept();
  return true;
}

bool declineRingingCall(CallsManager& calls) {
  if (!answerable(calls)) return false;
  calls.decline();
  return true;
}

}  // namespace tavrello
