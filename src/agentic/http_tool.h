// The knowledge agent's guarded HTTP client: the `http_request` tool.
//
// A call accepts only GET, POST, PUT, DELETE, PATCH and HEAD over http and
// https. It resolves the host itself (IPv4 only), refuses banned networks
// (loopback, private, link-local, shared, "this network", multicast and
// reserved ranges) unless an exemption names the address and port, and then
// connects only to the addresses it checked: every connection of the call,
// redirects included, goes to one of them at the request's port, while TLS
// is still verified against the URL's host name. One deadline bounds the
// whole call; time-outs and 429/5xx answers are tried again after a pause.
//
// Thread-safety: a Client is read-only after construction; calls may run at
// the same time, each with its own connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "act/error.h"
#include "openai/tool/tool.h"

namespace agentic::httptool {

// The tool's arguments; Validate fills host and port.
struct Request {
  std::string Method{};
  std::string URL{};
  std::map<std::string, std::string> Headers{};
  std::string Body{};
  int Timeout = 0;  // seconds
  int MaxBody = 0;  // KB
  int Tries = 0;
  bool Persist = false;

  std::string host{};  // lower case, without port or brackets
  int port = 0;

  // Normalises the method (upper case) and Tries (0 or less: 3; at most 10)
  // and checks method, URL, scheme, host and port.
  act::Status Validate();
};

struct Response {
  int StatusCode = 0;
  // Canonical header name -> first value, sorted by name.
  std::map<std::string, std::string> Headers{};
  std::string Body{};
  bool Truncated = false;

  // {"status_code":..,"headers":{..},"body":"..","truncated":..}
  std::string ToJSON() const;
};

// An IPv4 network whose addresses skip the banned-network check, for the
// listed ports (all ports when empty).
struct CidrExempt {
  std::uint32_t network = 0;  // host byte order
  std::uint32_t mask = 0;
  std::vector<int> ports;
};

class Client;
using Option = std::function<void(Client&)>;

// Only these hosts and their sub-domains may be visited.
Option WithAllowedHosts(std::vector<std::string> hosts);
// Exempts a network ("127.0.0.0/8") for some ports; raises on a bad network.
Option WithCidrExempt(const std::string& cidr, std::vector<int> ports = {});
// The pause between tries (1 second by default); for tests.
Option WithRetryPause(std::chrono::milliseconds pause);
// Where persisted answers go (/tmp/http_cache by default); for tests.
Option WithCacheDir(std::string dir);
// Trusts the certificates in this file instead of the system's; for tests.
Option WithCAFile(std::string path);

class Client {
 public:
  // The defaults (30 s, 120 s, 256 KB, 1024 KB, no lists), then the options.
  explicit Client(const std::vector<Option>& options = {});

  // Performs one request; the errors carry the texts the model sees.
  act::Result<Response> Request(::agentic::httptool::Request request) const;

  // Clamps Timeout and MaxBody into their ranges as Request does.
  void ApplyLimits(::agentic::httptool::Request& request) const;

  // The tool call: performs the request, saves the body when Persist asks
  // for it, and returns the answer as JSON. A failure to save is raised.
  act::Result<std::string> Call(::agentic::httptool::Request request) const;

  // The one tool `http_request`, bound to a copy of this client.
  std::vector<openai::tool::Tool> Tools() const;

 private:
  friend Option WithAllowedHosts(std::vector<std::string>);
  friend Option WithCidrExempt(const std::string&, std::vector<int>);
  friend Option WithRetryPause(std::chrono::milliseconds);
  friend Option WithCacheDir(std::string);
  friend Option WithCAFile(std::string);

  int defaultTimeout_ = 30;
  int maxTimeout_ = 120;
  int defaultBodyLimit_ = 256;
  int maxBodyLimit_ = 1024;
  std::vector<std::string> allowedHosts_;
  std::vector<CidrExempt> cidrExempts_;
  std::chrono::milliseconds retryPause_{1000};
  std::string cacheDir_ = "/tmp/http_cache";
  std::string caFile_;  // empty: the system's trusted certificates
};

// Go's canonical header form: "content-type" -> "Content-Type"; a name with
// a character that is not a token character is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace agentic::httptool
