// Standard output written by a thread of its own, in the order it was queued.
//
// A write to the console waits for as long as the player keeps a QuickEdit
// (or Mark) selection in the window, and a write to an output pipe that
// nobody reads waits once the pipe's buffer is full. The plain mode runs the
// scan on the thread that prints its progress, so with a direct write the
// player could hold the scan past its deadline and keep the findings from
// ever being sent. Queued, the text waits instead of the session: the scan,
// the upload and the exit code never depend on the console.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace ui {

struct QueuedOutputState;

// How the program waits for its queued output before it ends: the player
// sees the outcome unless they hold the console that long.
inline constexpr std::chrono::milliseconds queuedOutputDrainLimit{2000};

struct QueuedOutput {
  // `write` writes one queued text (writeOut in the program); it runs on the
  // writer's thread only. Without a thread, texts are written at once on the
  // caller's, as before.
  explicit QueuedOutput(std::function<void(const std::string&)> write);
  // Takes no more text. The writer's thread goes on with what was queued,
  // keeping what it needs with it (one held in a write stays so until the
  // write returns), and then waits, idle, until the process ends: it is
  // never made to end while the program exits (see queued_output.cpp).
  ~QueuedOutput();
  QueuedOutput(const QueuedOutput&) = delete;
  QueuedOutput& operator=(const QueuedOutput&) = delete;

  std::shared_ptr<QueuedOutputState> state;
};

// Queues `text` after what is queued already. Never waits for the writing.
void queueOutput(QueuedOutput& output, std::string text);

// Waits until everything queued so far has been written, at most `limit`.
// True when it was.
bool waitUntilWritten(QueuedOutput& output, std::chrono::milliseconds limit);

}  // namespace ui
