#include "foundation/held_calls.h"

#include <windows.h>

#include <exception>

#include "foundation/exclusive_lock.h"
#include "foundation/win_handles.h"
#include "foundation/worker_lane.h"

namespace {

// The worker thread a call runs on, while it runs, so that a waiter who gave
// it up can cancel the I/O it waits in. Shared with the call, which may
// outlive its waiter.
struct CallThread {
  SRWLOCK lock = SRWLOCK_INIT;
  HANDLE thread = nullptr;  // the worker's own handle while the call runs
  bool cancelled = false;   // given up on: a call not begun yet is not made
};

// Held while the worker's loop runs: its handle, duplicated once for all the
// calls it makes (CancelSynchronousIo needs a real handle of the thread).
thread_local HANDLE workerThread = nullptr;

struct HeldLane {
  WorkerLane lane;
  HeldLane() {
    lane.around = [](const std::function<void()>& loop) {
      HANDLE self = nullptr;
      DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, THREAD_TERMINATE, FALSE,
                      0);
      const OwnedHandle owned(self);
      workerThread = self;
      loop();
      workerThread = nullptr;
    };
  }
};

// One worker for each thread that makes such calls: the scan's thread, or a
// test's. The lane is never destroyed: its worker, once idle, waits for the
// next call until the process ends. Destroyed with its thread, it would have
// its worker wind down while the process exits (the main thread's objects
// are destroyed in the exit itself, and the exit follows the scan thread's
// end at once), and a thread that the exit kills half way through its own
// end can leave a lock (the heap's, the loader's) that the exit then waits
// for without end: under Wine about one exit in a thousand never ended. A
// worker that waits for a call holds no lock.
HeldLane& heldLane() {
  thread_local HeldLane* const lane = new HeldLane();
  return *lane;
}

thread_local const HeldCallDelay* installedDelay = nullptr;

// On the worker: false when the call was given up on before it began.
bool enter(CallThread& call) {
  const ExclusiveLock held(call.lock);
  if (call.cancelled) return false;
  call.thread = workerThread;
  return true;
}

// The call as its worker makes it: nothing once given up on, and out of
// reach of a cancel once it returned (an exception included).
void makeCall(CallThread& call, const std::function<void()>& made) {
  if (!enter(call)) return;
  struct Leave {
    CallThread& call;
    ~Leave() {
      const ExclusiveLock held(call.lock);
      call.thread = nullptr;
    }
  } leave{call};
  made();
}

// On the waiter, once it gave the call up. Under the lock, so the handle is
// the worker's and the call still in it.
void cancel(CallThread& call) {
  const ExclusiveLock held(call.lock);
  call.cancelled = true;
  if (call.thread != nullptr) CancelSynchronousIo(call.thread);
}

}  // namespace

HeldCallDelay::HeldCallDelay(std::function<void(const std::wstring& path)> before)
    : before_(std::move(before)), previous_(installedDelay) {
  installedDelay = this;
}

HeldCallDelay::~HeldCallDelay() { installedDelay = previous_; }

bool runHeldCall(const std::wstring& path, std::function<void()> call, const std::function<bool()>& stop) {
  const auto limit = std::chrono::steady_clock::now() + heldCallLimit;
  // The caller asked its stop just before the call; it is asked again only
  // once the call has taken a wait, so a call that returns at once (as
  // nearly all do) costs the caller no ask. A stop that throws gives the
  // call up, and its exception goes on to the caller.
  bool waited = false;
  std::exception_ptr thrown;
  const auto over = [&] {
    if (thrown) return true;
    if (!waited) {
      waited = true;
      return false;
    }
    try {
      return (stop && stop()) || std::chrono::steady_clock::now() >= limit;
    } catch (...) {
      thrown = std::current_exception();
      return true;
    }
  };
  const auto thread = std::make_shared<CallThread>();
  if (installedDelay != nullptr && installedDelay->before_) {
    call = [before = installedDelay->before_, path, call = std::move(call)] {
      before(path);
      call();
    };
  }
  const LaneEnd end =
      callOnLane(heldLane().lane, [thread, call = std::move(call)] { makeCall(*thread, call); }, over);
  if (end == LaneEnd::stopped) cancel(*thread);
  if (thrown) std::rethrow_exception(thrown);
  return end == LaneEnd::finished;
}
