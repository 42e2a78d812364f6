// Ties the client's request waits to an interface's cancel for as long as it
// lives, so a Ctrl+C is not held up by a server that does not answer.
#pragma once

#include <functional>
#include <utility>

#include "session/http_client.h"

namespace ui {

struct ClientCancel {
  ClientCancel(http::Client& client, std::function<bool()> cancelled) : client(client) {
    client.cancelled = std::move(cancelled);
  }
  // The check may point into the interface's state, which goes before the client.
  ~ClientCancel() { client.cancelled = nullptr; }
  ClientCancel(const ClientCancel&) = delete;
  ClientCancel& operator=(const ClientCancel&) = delete;

  http::Client& client;
};

}  // namespace ui
