// Calls on paths the player controls (opening a file or a folder, asking a
// path's attributes, its entry or its final name), made on a worker of the
// calling thread and waited for only while the caller's stop allows, and
// never longer than heldCallLimit.
//
// The player can hold any such call without bound: an oplock or a lease whose
// break they never acknowledge holds the open of their file or folder (a
// folder too: an open that its sharing refuses waits for the break of its
// handle lease first), and a link or a folder redirection to a share that
// never answers holds every call that goes through it for the SMB client's
// time-outs. What a call returns (an open handle) is used on the calling
// thread: reading an open file or listing an open folder does not wait for
// an oplock break, and the opens refuse a handle that is not on a local disk
// (see file_open.h), so nothing after the open waits on a share.
//
// A call given up on is left to end by itself on its worker (worker_lane.h:
// at most maxBlockedWorkers of them in the process; past that a call is not
// made and counts as not answered in time), and is asked to end: Windows
// cancels the synchronous I/O its worker waits in, where the driver below
// allows it (a create waiting for an oplock break, or on a redirector).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

// The longest one call is waited for, whatever its caller's stop says. A
// local open takes well under a millisecond, one that an antivirus scans a
// large archive for some hundreds: past this the file counts as not read in
// time and its caller goes on with the next, so a few files held up one after
// another cannot each take a whole source's share.
inline constexpr std::chrono::milliseconds heldCallLimit{2000};

// Runs `call` for `path` on this thread's worker and waits for it while
// `stop` (when set) answers false, at most heldCallLimit. False when it was
// not answered in time: stopped, past the limit, or not made at all because
// too many calls given up on are still held.
bool runHeldCall(const std::wstring& path, std::function<void()> call, const std::function<bool()>& stop);

// The same with a result; none when it was not answered in time. Whatever the
// call returns after it was given up on (an open handle, say) is its own and
// goes with it.
template <typename Result>
std::optional<Result> callWithin(const std::wstring& path, std::function<Result()> call,
                                 const std::function<bool()>& stop) {
  auto result = std::make_shared<std::optional<Result>>();
  if (!runHeldCall(path, [result, call = std::move(call)] { *result = call(); }, stop)) return std::nullopt;
  return std::move(*result);
}

// While it lives, every call made through runHeldCall on the thread that made
// it first runs `before(path)` on its worker: a test's way of making the
// calls it chooses take as long as the player would make them (an open that
// never returns). Scopes nest; the previous one is back afterwards.
class HeldCallDelay {
 public:
  explicit HeldCallDelay(std::function<void(const std::wstring& path)> before);
  ~HeldCallDelay();
  HeldCallDelay(const HeldCallDelay&) = delete;
  HeldCallDelay& operator=(const HeldCallDelay&) = delete;

 private:
  std::function<void(const std::wstring& path)> before_;
  const HeldCallDelay* previous_;
  friend bool runHeldCall(const std::wstring&, std::function<void()>, const std::function<bool()>&);
};
