#include "foundation/worker_lane.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

struct LaneState {
  std::mutex lock;
  std::condition_variable changed;  // a call posted, finished, or handed something over
  std::function<void(const LaneSignal&)> call;  // posted, not yet started
  bool busy = false;      // a call is posted or running
  bool handedOver = false;  // the call woke its waiter since the waiter last looked
  bool closing = false;   // the lane is gone: an idle worker ends
  std::atomic<bool> givenUp{false};
};

namespace {

std::atomic<std::size_t> blockedCount{0};

void workerLoop(const std::shared_ptr<LaneState>& state) {
  for (;;) {
    std::function<void(const LaneSignal&)> call;
    {
      std::unique_lock<std::mutex> held(state->lock);
      state->changed.wait(held, [&state] { return state->call || state->closing || state->givenUp; });
      if (state->givenUp) {
        // Given up on before it started: it is not made at all.
        const bool counted = state->busy;
        state->busy = false;
        state->call = nullptr;
        held.unlock();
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
    bool wasGivenUp = false;
    {
      const std::lock_guard<std::mutex> held(state->lock);
      state->busy = false;
      wasGivenUp = state->givenUp;
    }
    state->changed.notify_all();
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
    const std::lock_guard<std::mutex> held(state.lock);
    running = state.busy;
    if (running) {
      state.givenUp = true;
      ++blockedCount;
    }
  }
  if (!running) return false;
  state.changed.notify_all();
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
            const std::lock_guard<std::mutex> held(state->lock);
            counted = state->busy && state->givenUp;
            state->busy = false;
            state->call = nullptr;
          }
          state->changed.notify_all();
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
    const std::lock_guard<std::mutex> held(state.lock);
    state.call = std::move(call);
    state.busy = true;
    state.handedOver = false;
  }
  state.changed.notify_all();
  for (;;) {
    bool done = false;
    {
      const std::lock_guard<std::mutex> held(state.lock);
      done = !state.busy;
    }
    if (done) {
      if (pollAfterReturn && poll) poll();
      return LaneEnd::finished;
    }
    if (poll && poll() && giveUp(lane)) return LaneEnd::stopped;
    std::unique_lock<std::mutex> held(state.lock);
    state.changed.wait_for(held, laneWaitSlice, [&state] { return !state.busy || state.handedOver; });
    state.handedOver = false;
  }
}

}  // namespace

WorkerLane::~WorkerLane() {
  if (!state) return;
  {
    const std::lock_guard<std::mutex> held(state->lock);
    state->closing = true;
    // Left in a call (the waiter ended in an exception): given up on, and
    // counted until the call returns.
    if (state->busy) {
      state->givenUp = true;
      ++blockedCount;
    }
  }
  state->changed.notify_all();
}

bool givenUp(const LaneSignal& signal) { return signal.state->givenUp; }

void wakeWaiter(const LaneSignal& signal) {
  {
    const std::lock_guard<std::mutex> held(signal.state->lock);
    signal.state->handedOver = true;
  }
  signal.state->changed.notify_all();
}

LaneEnd runOnLane(WorkerLane& lane, std::function<void(const LaneSignal&)> call, const std::function<bool()>& poll) {
  return waitOnLane(lane, std::move(call), poll, true);
}

LaneEnd callOnLane(WorkerLane& lane, std::function<void()> call, const std::function<bool()>& stop) {
  return waitOnLane(lane, [call = std::move(call)](const LaneSignal&) { call(); }, stop, false);
}

std::size_t blockedWorkers() { return blockedCount; }
