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
  std::condition_variable changed;  // a text queued, one written, or the owner gone
  std::deque<std::string> texts;    // queued, not yet taken by the writer
  bool writing = false;             // the writer is in a write
  bool closed = false;              // the owner is gone: end once the queue is empty
  bool threaded = false;            // a writer thread runs
};

namespace {

void writerLoop(const std::shared_ptr<QueuedOutputState>& state) {
  std::unique_lock<std::mutex> held(state->lock);
  for (;;) {
    state->changed.wait(held, [&state] { return !state->texts.empty() || state->closed; });
    if (state->texts.empty()) return;  // closed, and all written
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
  {
    const std::lock_guard<std::mutex> held(state->lock);
    state->closed = true;
  }
  state->changed.notify_all();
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
