/*
 * Holds the UI loop's post and exit callbacks behind one mutex, so other threads call them only
 * while the loop is open. Every function here takes that mutex, and endAsked is never reset.
 */
#include "ui/loop_door.h"

#include <utility>

namespace ui {

void postRedraw(LoopDoor& door) {
  std::lock_guard<std::mutex> lock(door.mutex);
  if (door.post) door.post();
}

void endLoop(LoopDoor& door) {
  std::lock_guard<std::mutex> lock(door.mutex);
  door.endAsked = true;
  if (!door.exit) return;
  door.exit();
  // Cleared right after exit, so no later post reaches the ending loop.
  door.post = nullptr;
  door.exit = nullptr;
}

OpenDoor::OpenDoor(LoopDoor& door, std::function<void()> post, std::function<void()> exit) : door(door) {
  std::lock_guard<std::mutex> lock(door.mutex);
  if (door.endAsked) {
    exit();
    return;
  }
  door.post = std::move(post);
  door.exit = std::move(exit);
}

OpenDoor::~OpenDoor() {
  std::lock_guard<std::mutex> lock(door.mutex);
  door.post = nullptr;
  door.exit = nullptr;
}

}  // namespace ui
