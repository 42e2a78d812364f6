#include "foundation/worker_lane.h"

#include <windows.h>

#include <atomic>
#include <thread>

#include "foundation/exclusive_lock.h"

// Windows' own lock and condition variable: a file open goes through a lane,
// and a scan opens tens of thousands of files. Under Wine these wait and wake
// without a round trip to the Wine server, where the C++ runtime's (on
// winpthreads) costs one each time: about 20 us a call instead of 300 to 450.
struct LaneState {
  SRWLOCK lock = SRWLOCK_INIT;
  CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;  // a call posted, finished, or handed something over
  std::function<void(const LaneSignal&)> call;  // posted, not yet started
  bool busy = false;      // a call is posted or running
  bool handedOver = false;  // the call woke its waiter since the waiter last looked
  bool closing = false;   // the lane is gone: an idle worker ends
  std::atomic<bool> givenUp{false};
};

namespace {

std::atomic<std::size_t> blockedCount{0};

void wakeAll(LaneState& state) { WakeAllConditionVariable(&state.changed); }

void workerLoop(const std::shared_ptr<LaneState>& state) {
  for (;;) {
    std::function<void(const LaneSignal&)> call;
    {
      const ExclusiveLock held(state->lock);
      while (!(state->call || state->closing || state->givenUp)) {
        SleepConditionVariableSRW(&state->changed, &state->lock, INFINITE, 0);
      }
      if (state->givenUp) {
        // Given up on before it started: it is not made at all.
        const bool counted = state->busy;
        state->busy = false;
        state->call = nullptr;
        if (counted) --blockedCount;
        return;
      }
      if (!state->call) return;
      call = std::move(state->call);
      state->call = nullptr;
    }
    try {
      call(LaneSignal{state});
    } catch (...) {
      // An exception on this thread would end the program; the call simply
      // ends without its answer.
    }
    // What the call holds (copies of its caller's paths, say) goes before
    // its waiter hears it finished, so a caller that returned holds nothing
    // that a worker frees later.
    call = nullptr;
    bool wasGivenUp = false;
    {
      const ExclusiveLock held(state->lock);
      state->busy = false;
      wasGivenUp = state->givenUp;
    }
    wakeAll(*state);
    if (wasGivenUp) {
      --blockedCount;
      return;
    }
  }
}

// Gives the running call up, unless it has just finished: true when it was
// still running. The lane then starts afresh.
bool giveUp(WorkerLane& lane) {
  LaneState& state = *lane.state;
  bool running = false;
  {
    const ExclusiveLock held(state.lock);
    running = state.busy;
    if (running) {
      state.givenUp = true;
      ++blockedCount;
    }
  }
  if (!running) return false;
  wakeAll(state);
  lane.state.reset();
  return true;
}

LaneEnd waitOnLane(WorkerLane& lane, std::function<void(const LaneSignal&)> call, const std::function<bool()>& poll,
                   bool pollAfterReturn) {
  if (!lane.state) {
    if (blockedCount >= maxBlockedWorkers) return LaneEnd::refused;
    try {
      auto state = std::make_shared<LaneState>();
      std::thread([state, around = lane.around] {
        try {
          if (around) {
            around([&state] { workerLoop(state); });
          } else {
            workerLoop(state);
          }
        } catch (...) {
          // What `around` sets up could not be had: the call posted ends
          // without an answer.
          bool counted = false;
          {
            const ExclusiveLock held(state->lock);
            counted = state->busy && state->givenUp;
            state->busy = false;
            state->call = nullptr;
          }
          wakeAll(*state);
          if (counted) --blockedCount;
        }
      }).detach();
      lane.state = std::move(state);
    } catch (...) {
      return LaneEnd::refused;
    }
  }
  LaneState& state = *lane.state;
  {
    const ExclusiveLock held(state.lock);
    state.call = std::move(call);
    state.busy = true;
    state.handedOver = false;
  }
  wakeAll(state);
  for (;;) {
    bool done = false;
    {
      const ExclusiveLock held(state.lock);
      done = !state.busy;
    }
    if (done) {
      if (pollAfterReturn && poll) poll();
      return LaneEnd::finished;
    }
    if (poll && poll() && giveUp(lane)) return LaneEnd::stopped;
    const ExclusiveLock held(state.lock);
    // One slice at most: a wake-up that is not for this waiter, or none at
    // all, only brings the next poll sooner.
    if (state.busy && !state.handedOver) {
      SleepConditionVariableSRW(&state.changed, &state.lock, static_cast<DWORD>(laneWaitSlice.count()), 0);
    }
    state.handedOver = false;
  }
}

}  // namespace

WorkerLane::~WorkerLane() {
  if (!state) return;
  {
    const ExclusiveLock held(state->lock);
    state->closing = true;
    // Left in a call (the waiter ended in an exception): given up on, and
    // counted until the call returns.
    if (state->busy) {
      state->givenUp = true;
      ++blockedCount;
    }
  }
  wakeAll(*state);
}

bool givenUp(const LaneSignal& signal) { return signal.state->givenUp; }

void wakeWaiter(const LaneSignal& signal) {
  {
    const ExclusiveLock held(signal.state->lock);
    signal.state->handedOver = true;
  }
  wakeAll(*signal.state);
}

LaneEnd runOnLane(WorkerLane& lane, std::function<void(const LaneSignal&)> call, const std::function<bool()>& poll) {
  return waitOnLane(lane, std::move(call), poll, true);
}

LaneEnd callOnLane(WorkerLane& lane, std::function<void()> call, const std::function<bool()>& stop) {
  return waitOnLane(lane, [call = std::move(call)](const LaneSignal&) { call(); }, stop, false);
}

std::size_t blockedWorkers() { return blockedCount; }
