// Calls that the player can hold up without bound run on a worker thread,
// and the thread that asked waits for them only while its stop predicate
// allows. The player can stop or suspend the WMI service, point a folder or
// a file at a share that never answers (by a folder redirection or a link on
// the way) or hold a file locked by an oplock whose break they never
// acknowledge: none of these calls can be cut short once made, so the scan
// never makes them on its own thread.
//
// A call given up on is left to end by itself: its thread ends when the call
// returns (if it ever does), and whatever the call needs must be its own
// (captured by value or shared), never the waiter's, which may be gone.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "foundation/memory_budget.h"

// How long the waiting thread sleeps at most between two asks of its stop
// (and two looks at what the call handed over).
inline constexpr std::chrono::milliseconds laneWaitSlice{20};

// Most workers given up on, in the whole process, that may still be blocked
// in their call. Each keeps a thread and what its call holds (a handle, a
// buffer, a WMI connection) until the call returns; past this many, no new
// call is started and the callers go on without its answer (memory_budget.h
// allows each of them blockedWorkerBytes).
inline constexpr std::size_t maxBlockedWorkers = budget::blockedWorkers;

struct LaneState;

// One owner's worker thread, running its calls one after the other. The
// thread starts with the first call; once a call is given up on, the next
// call starts a new thread. An idle worker ends with its lane; one still in
// a call when the lane goes is given up on.
struct WorkerLane {
  std::shared_ptr<LaneState> state;
  // Runs the worker's loop of calls (when set), so that something can live
  // on the worker thread for as long as it serves the lane.
  std::function<void(const std::function<void()>& loop)> around;
  WorkerLane() = default;
  ~WorkerLane();
  WorkerLane(const WorkerLane&) = delete;
  WorkerLane& operator=(const WorkerLane&) = delete;
};

// What a running call is given: whether its waiter gave up on it (a call
// that hands things over piece by piece ends at the next piece), and a way
// to wake its waiter when it has handed something over.
struct LaneSignal {
  std::shared_ptr<LaneState> state;
};
bool givenUp(const LaneSignal& signal);
void wakeWaiter(const LaneSignal& signal);

enum class LaneEnd {
  finished,  // the call returned (an exception out of it ends it too)
  stopped,   // the waiter stopped first: the call was given up on
  refused,   // nothing was called: too many workers given up on are still
             // blocked, or no thread could be started
};

// Runs `call` on the lane's worker and waits for it. `poll` is called on the
// waiting thread before each wait of at most laneWaitSlice, and once more
// after the call returned, so that it sees everything the call handed over;
// true from it (before the call returned) gives the call up.
LaneEnd runOnLane(WorkerLane& lane, std::function<void(const LaneSignal&)> call, const std::function<bool()>& poll);

// The same for one call with a result: none when it was given up on, refused,
// or ended in an exception. `stop` is asked before each wait, not after the
// call returned.
LaneEnd callOnLane(WorkerLane& lane, std::function<void()> call, const std::function<bool()>& stop);
template <typename Result>
std::optional<Result> resultOnLane(WorkerLane& lane, std::function<Result()> call, const std::function<bool()>& stop) {
  auto result = std::make_shared<std::optional<Result>>();
  const LaneEnd end = callOnLane(lane, [result, call = std::move(call)] { *result = call(); }, stop);
  if (end != LaneEnd::finished) return std::nullopt;
  return std::move(*result);
}

// Workers given up on whose call has not returned yet, in the whole process.
std::size_t blockedWorkers();
