#pragma once

#include <QCoro/QCoroTask>

#include <functional>

// Start-up work that the first screen does not need (opening the audio output, starting the peer
// engine, the window icon) waits until the main window's first frame is on screen, so that it
// never delays that frame (nor, in an automatic login, the screen that follows the splash). The
// program with a window announces it before showing it and reports its first frame; where nothing
// is announced (the terminal client, tests) the wait ends at once.
// A frame that never comes (a window started hidden) releases the waiters after kFallback.
namespace tavrello::firstFrame {

inline constexpr int kFallbackMs = 3000;

// A window is about to be shown: later waits hold until its first frame (or the fallback).
void expect();
// The window's first frame has been painted and flushed. Runs the painted-callbacks, then
// releases the waiters on later turns of the event loop. Only the first call counts.
void painted();
// True between expect() and the release.
bool pending();
// The start is still on its way to the first screen the user works with (an automatic login
// behind the splash): the release waits for settle() as well as for the first frame. Holds
// count; the fallback still releases everything.
void hold();
void settle();
// Runs `fn` on the UI loop once the first frame has been painted (not on the fallback).
void whenPainted(std::function<void()> fn);
// Resumes on the UI loop once the waiters are released (at once when nothing is pending).
QCoro::Task<void> released();

// Tests: forgets everything, as at the start of a process.
void reset();

}  // namespace tavrello::firstFrame
