/*
 * Implements a clock that moves only when driven. Each timer is a Timer entry with a due time in
 * epoch milliseconds and a sequence number. advance() repeatedly picks the earliest entry, moves
 * now to its due time and calls it. Each handle shares a State with its entry: the active flag is
 * how a holder cancels the timer and how a single-shot timer marks itself spent. Before each pick,
 * entries that are inactive or whose context object has been destroyed are dropped. The
 * constructor installs this clock as the process clock, and the destructor restores the previous
 * one.
 */
#include "virtual_clock.h"

#include <QCoreApplication>

#include <algorithm>
#include <stdexcept>

namespace tavrello::testing {

VirtualClock::VirtualClock(QDateTime start) : _now(std::move(start)) {
  _previous = &Clock::instance();
  Clock::setInstance(this);
}

VirtualClock::~VirtualClock() {
  // Marks every handle inactive, so holders see their timers as stopped once the clock is gone.
  for (auto& timer : _timers) timer->state->active = false;
  Clock::setInstance(_previous == this ? nullptr : _previous);
}

TimerHandle VirtualClock::singleShot(Milliseconds delay, QObject* context, std::function<void()> fn) {
  return add(delay, context, std::move(fn), false);
}

TimerHandle VirtualClock::periodic(Milliseconds interval, QObject* context, std::function<void()> fn) {
  return add(interval, context, std::move(fn), true);
}

TimerHandle VirtualClock::add(Milliseconds delay, QObject* context, std::function<void()> fn, bool repeat) {
  auto timer = std::make_shared<Timer>();
  // A negative delay makes the timer due now. The interval is at least 1 ms, so periodic(0) fires
  // at now, then now+1, and so on, and time still moves forward.
  timer->due = _now.toMSecsSinceEpoch() + std::max<qint64>(0, delay.count());
  // The sequence number breaks ties between timers due at the same moment, so they fire in
  // creation order.
  timer->sequence = _sequence++;
  timer->interval = std::max<qint64>(1, delay.count());
  timer->repeat = repeat;
  timer->hasContext = context != nullptr;
  timer->context = context;
  timer->fn = std::move(fn);
  timer->state = std::make_shared<TimerHandle::State>();
  _timers.push_back(timer);
  return TimerHandle(timer->state);
}

void VirtualClock::processEvents() {
  // Several passes let events posted by handlers from an earlier pass run too. Deferred deletions
  // are sent explicitly because processEvents alone does not deliver them.
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

int VirtualClock::activeTimers() const {
  return static_cast<int>(std::count_if(_timers.begin(), _timers.end(), [](const auto& t) { return t->state->active; }));
}

bool VirtualClock::advanceUntil(const std::function<bool()>& done, Milliseconds limit, Milliseconds step) {
  processEvents();
  // With the default 10 ms step and 60 s limit, there are at most 6000 advances. done() is checked
  // before each step, so a condition that already holds moves no time.
  for (Milliseconds passed{0}; !done() && passed < limit; passed += step) advance(step);
  return done();
}

void VirtualClock::advance(Milliseconds duration) {
  const qint64 target = _now.toMSecsSinceEpoch() + duration.count();
  constexpr int kMaxFirings = 1'000'000;  // a periodic timer gone wrong must not hang the test
  const auto pump = [this] { _pump ? _pump() : processEvents(); };
  for (int fired = 0; fired < kMaxFirings; ++fired) {
    pump();
    std::erase_if(_timers, [](const auto& t) { return !t->state->active || (t->hasContext && !t->context); });
    auto next = std::min_element(_timers.begin(), _timers.end(), [](const auto& a, const auto& b) {
      return a->due != b->due ? a->due < b->due : a->sequence < b->sequence;
    });
    // When nothing is due within the target, time jumps to the target and queued events run once
    // more before returning.
    if (next == _timers.end() || (*next)->due > target) {
      _now = _now.addMSecs(target - _now.toMSecsSinceEpoch());
      pump();
      return;
    }
    auto timer = *next;
    _now = _now.addMSecs(timer->due - _now.toMSecsSinceEpoch());
    if (timer->repeat) {
      // The next due time counts from the previous due time, not from now. Example: an interval of
      // 100 started at 0 fires at 100, 200 and 300 within one advance of 350. The new sequence
      // number puts it behind other timers due at the same moment.
      timer->due += timer->interval;
      timer->sequence = _sequence++;
    } else {
      timer->state->active = false;
    }
    // The callback is copied before the call because the call may create timers and so grow
    // _timers.
    auto fn = timer->fn;
    fn();
  }
  throw std::runtime_error("VirtualClock: too many timer firings in one advance");
}

}  // namespace tavrello::testing
