// The document download server: every file below the wiki root, by its path
// relative to the root, offered as a download over HTTP, so that the download
// links of the chat answers work.
//
// It answers GET only (every other method, HEAD included, gets 405) and
// behaves as a static file server: content type by extension, Content-Length,
// Last-Modified with If-Modified-Since / If-Unmodified-Since, single and
// multiple byte ranges (206, 416, If-Range by date), a listing for a
// directory, 404 for what is missing. Every GET answer carries
// "Content-Disposition: attachment" with the path's last element as the file
// name ("document" for the root).
//
// The port is reachable by anyone on every interface and the root holds more
// than documents, so the server also refuses (404, and leaves out of listings)
//   - any path with an element beginning with "." (git metadata with tokens,
//     state files, virtual environments),
//   - whatever lies outside the root by its real location (symbolic links in
//     cloned repositories),
//   - the database file with its -wal, -shm and -journal companions and the
//     history directory, when they lie under the root,
//   - anything that is not a regular file or a directory (a FIFO would block).
// Clients are bounded: a request must arrive within the read time-out (idle
// keep-alive connections and slow-loris senders are dropped), a client that
// takes no part of an answer within the write time-out is dropped, and at most
// `max_connections` connections are open at once (more are closed at accept).
// Files are sent in pieces of 64 KiB from a small buffer: a large file never
// sits in memory.
//
// Thread-safety: the server runs on its own threads; the DocServer handle is
// owned by one thread. Destroying it stops the server: the listener and every
// connection are closed and the threads joined.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "config/config.h"

namespace docserver {

struct Options {
  // The address to listen on; empty means every interface (":<port>").
  std::string host;
  // Overrides doc_server_port when set (tests listen on port 0).
  std::optional<std::uint16_t> port;
  // A whole request header must arrive within this time, also when the
  // connection waits idle between requests.
  std::chrono::milliseconds read_timeout = std::chrono::seconds(30);
  // Each piece of an answer must be taken by the client within this time.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(60);
  std::size_t max_connections = 256;
  // Threads serving connections; 0: one per processor, at least two.
  unsigned threads = 0;
};

class DocServer {
 public:
  ~DocServer();
  DocServer(const DocServer&) = delete;
  DocServer& operator=(const DocServer&) = delete;

  // True while the server listens (false when the start failed).
  bool listening() const;
  // The port listened on; 0 when not listening.
  std::uint16_t port() const;
  // Connections open right now.
  std::size_t connections() const;

  struct Impl;
  explicit DocServer(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Starts the server for `config.WikiRoot` on `config.DocServerPort` and
// returns at once. A failed start (the port is taken) is logged and leaves a
// handle that does not listen: the rest of the service runs on. nullptr only
// when the root cannot be made absolute.
std::unique_ptr<DocServer> StartDocServer(const config::Config& config, const Options& options = {});

}  // namespace docserver
