#include "ui/queued_output.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace ui {

struct QueuedOutputState {
  std::function<void(const std::string&)> write;
  std::mutex lock;
  std::condition_variable changed;  // a text queued, or one written
  std::deque<std::string> texts;    // queued, not yet taken by the writer
  bool writing = false;             // the writer is in a write
  bool threaded = false;            // a writer thread runs
};

namespace {

void writerLoop(const std::shared_ptr<QueuedOutputState>& state) {
  std::unique_lock<std::mutex> held(state->lock);
  for (;;) {
    state->changed.wait(held, [&state] { return !state->texts.empty(); });
    std::string text = std::move(state->texts.front());
    state->texts.pop_front();
    state->writing = true;
    held.unlock();
    try {
      state->write(text);
    } catch (...) {
      // A text that could not be written is lost; the next ones still go.
    }
    held.lock();
    state->writing = false;
    state->changed.notify_all();
  }
}

}  // namespace

QueuedOutput::QueuedOutput(std::function<void(const std::string&)> write)
    : state(std::make_shared<QueuedOutputState>()) {
  state->write = std::move(write);
  try {
    std::thread([shared = state] { writerLoop(shared); }).detach();
    state->threaded = true;
  } catch (...) {
    // No thread to be had: written on the caller's thread.
  }
}

QueuedOutput::~QueuedOutput() {
  // The writer is not told to end: it writes what is queued and then waits,
  // holding nothing, until the process ends. Told to end, it would wind down
  // while the program exits (the plain session is the program's last step),
  // and a thread that the exit kills half way through its own end can leave
  // a lock (the heap's, the loader's) that the exit then waits for without
  // end. The texts it has are its own (the state is shared).
}

void queueOutput(QueuedOutput& output, std::string text) {
  QueuedOutputState& state = *output.state;
  if (!state.threaded) {
    state.write(text);
    return;
  }
  {
    const std::lock_guard<std::mutex> held(state.lock);
    state.texts.push_back(std::move(text));
  }
  state.changed.notify_all();
}

bool waitUntilWritten(QueuedOutput& output, std::chrono::milliseconds limit) {
  QueuedOutputState& state = *output.state;
  std::unique_lock<std::mutex> held(state.lock);
  return state.changed.wait_for(held, limit, [&state] { return state.texts.empty() && !state.writing; });
}

}  // namespace ui
