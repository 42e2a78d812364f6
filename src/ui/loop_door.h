// How the scan thread, the ticker and the console's control handler reach the
// UI loop. FTXUI 5 drops its task queue's sender when the loop ends, and a
// post racing with that would use a freed object; so posts are only made
// while the loop is known to run, and asking it to end closes this door
// first. Nothing else ends the loop: the console's Ctrl+C and Ctrl+Break come
// here too (see InterruptScope), never through the library's own signal
// handling, which would end it behind the door's back.
#pragma once

#include <functional>
#include <mutex>

namespace ui {

struct LoopDoor {
  std::mutex mutex;
  std::function<void()> post;  // a redraw of the running loop; empty while shut
  std::function<void()> exit;  // ends the running loop; empty while shut
  // An end was asked for. It stays asked: a Ctrl+C that comes while the loop
  // is still being set up ends it as soon as it opens.
  bool endAsked = false;
};

// Asks the running loop for a frame; nothing while the door is shut.
void postRedraw(LoopDoor& door);
// Asks the loop to end and shuts the door, or, before the loop opened it,
// leaves word for it.
void endLoop(LoopDoor& door);

// Open while the loop runs. It shuts on every way out of the loop, also an
// exception, before the loop object that owns the queue is taken down. When
// an end was asked before it opened, it asks the loop to end at once and
// stays shut.
struct OpenDoor {
  OpenDoor(LoopDoor& door, std::function<void()> post, std::function<void()> exit);
  ~OpenDoor();
  OpenDoor(const OpenDoor&) = delete;
  OpenDoor& operator=(const OpenDoor&) = delete;

  LoopDoor& door;
};

}  // namespace ui
