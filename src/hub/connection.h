// HubConnection — one WebSocket connection to the hub (ws:// or wss://).
//
// All socket work runs on the connection's own io thread: Beast streams are
// not thread-safe. Other threads hand work over and wait for its result:
// Read delivers one whole message to the (single) reading thread, Send queues
// a text message behind the one write in flight and waits for its outcome.
// Each write is bounded (send_timeout) and the hub is pinged (ping_interval):
// a stuck write or a silent hub shuts the socket, so the pending Read fails.
//
// Thread-safety: Send and Close may be called from any thread except the
// connection's io thread; Read from one thread at a time. The object stays
// usable after the connection failed or closed: Send then returns an error.
// Destroying it (when the last shared_ptr goes) closes the socket and joins
// the io thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "act/error.h"

namespace hub {

// Error kind of a read that ended because the peer closed with status 1000.
inline constexpr std::string_view kClosedNormally = "ws_closed_normally";

// Largest message the transport reads (chat envelopes have their own, lower
// limit, checked by the message handling).
inline constexpr std::size_t kTransportReadLimit = 1 << 20;

struct DialOptions {
  std::string url;           // ws://host[:port]/path or wss://...
  std::string bearer_token;  // when set: "Authorization: Bearer <token>"
  // Largest incoming message; a longer one fails the read with
  // "read limited at <limit+1> bytes" and closes the connection with 1009.
  std::size_t read_limit = kTransportReadLimit;
  // Longest time one outgoing message may take to be written; a write that
  // takes longer (a hub that stopped reading) fails the connection.
  std::chrono::milliseconds send_timeout = std::chrono::seconds(30);
  // A ping goes out every interval; when nothing at all (pong or message)
  // arrives in the interval after a ping, the connection fails, so a hub that
  // went silent is noticed within two intervals. Zero: no pings.
  std::chrono::milliseconds ping_interval = std::chrono::seconds(30);
  // Extra trusted certificates (PEM) besides the system's; for test hubs.
  std::string ca_file;
};

class HubConnection {
 public:
  // Opens the connection: resolve, TCP connect, TLS for wss://, WebSocket
  // handshake. A stop request abandons the dial with an error.
  static act::Result<std::shared_ptr<HubConnection>> Dial(const DialOptions& options, std::stop_token stop = {});

  ~HubConnection();
  HubConnection(const HubConnection&) = delete;
  HubConnection& operator=(const HubConnection&) = delete;

  // Waits for the next whole message. nullopt when `stop` was requested
  // first; the read then stays pending and a later Read picks up its result
  // (it ends with an error when the connection closes).
  std::optional<act::Result<std::string>> Read(std::stop_token stop = {});

  // Writes `text` as one text message and returns the write's result.
  act::Status Send(std::string text);
  // Queues `text` like Send without waiting; `done` gets the write's result
  // on the io thread (it must not call this connection's waiting members).
  void SendAsync(std::string text, std::function<void(act::Status)> done);

  // Sends a close frame with `code` and `reason` and waits, at most `wait`,
  // for the closing handshake; then the socket is shut.
  void Close(std::uint16_t code, const std::string& reason,
             std::chrono::milliseconds wait = std::chrono::seconds(5));

  struct Impl;

 private:
  explicit HubConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace hub
