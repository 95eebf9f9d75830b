/*
 * Implements the HTTP request tool. Request::Validate normalises the method and checks the scheme,
 * host and port. Client::Request enforces the allowed hosts, resolves the name within the call's
 * deadline, and refuses banned address ranges unless an exemption covers them. It then runs the
 * transfer with curl pinned to the checked addresses, follows redirects itself, and retries after
 * timeouts, 429 and 5xx answers. Client::Call can store the body in a private cache directory, and
 * Tools wraps Call as a model tool. Name lookups that outlive their deadline are parked in a
 * mutex-guarded list shared by all calls and freed later.
 */
#include "agentic/http_tool.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <optional>
#include <cstring>
#include <memory>
#include <mutex>
#include <climits>
#include <thread>

#include <nlohmann/json.hpp>

#include "act/assert.h"
#include "act/fd.h"
#include "act/gofmt.h"
#include "httpc/httpc.h"

namespace agentic::httptool {
namespace {

using Clock = std::chrono::steady_clock;

struct Net {
  std::uint32_t network;
  std::uint32_t mask;
};

std::optional<Net> ParseCidr(const std::string& text) {
  auto slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  in_addr addr{};
  if (::inet_pton(AF_INET, text.substr(0, slash).c_str(), &addr) != 1) return std::nullopt;
  int bits = -1;
  try {
    std::size_t used = 0;
    bits = std::stoi(text.substr(slash + 1), &used);
    // stoi must consume the whole suffix, so "8x" is refused.
    if (used != text.size() - slash - 1) return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
  if (bits < 0 || bits > 32) return std::nullopt;
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return Net{ntohl(addr.s_addr) & mask, mask};
}

// The networks no request may reach. The first six are the classic private,
// loopback, link-local and shared ranges; the rest also reach this host
// ("this network" 0.0.0.0/8) or no ordinary host (IETF protocol
// assignments, benchmarking, multicast, reserved and broadcast).
const std::vector<Net>& BannedNetworks() {
  // The list is built once, on first use, and only entries that parse are kept.
  static const std::vector<Net> nets = [] {
    std::vector<Net> out;
    for (const char* text : {"127.0.0.0/8", "169.254.0.0/16", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                             "100.64.0.0/10", "0.0.0.0/8", "192.0.0.0/24", "198.18.0.0/15", "224.0.0.0/4",
                             "240.0.0.0/4"}) {
      if (auto n = ParseCidr(text)) out.push_back(*n);
    }
    return out;
  }();
  return nets;
}

std::string AddrText(std::uint32_t addr) {
  in_addr a{htonl(addr)};
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// ---- name resolution bounded by the call's deadline ----

// A lookup that outlived its caller's deadline; glibc still writes into it,
// so it is freed only once glibc is done with it.
struct Lookup {
  gaicb cb{};
  addrinfo hints{};
  // cb.ar_name points into `name` and cb.ar_request points at `hints`. The whole Lookup is
  // therefore kept on the heap, at a fixed address, for as long as glibc may read it.
  std::string name;
};

std::mutex parked_mu;
std::vector<std::unique_ptr<Lookup>> parked;  // guarded by parked_mu

// This runs at the start of every lookup and frees the parked records whose lookups have finished,
// together with any results glibc attached to them.
void SweepParked() {
  std::lock_guard lock(parked_mu);
  std::erase_if(parked, [](const std::unique_ptr<Lookup>& l) {
    if (::gai_error(&l->cb) == EAI_INPROGRESS) return false;
    if (l->cb.ar_result) ::freeaddrinfo(l->cb.ar_result);
    return true;
  });
}

struct LookupResult {
  std::vector<std::uint32_t> addrs;
  int gai = 0;  // 0 on success
};

LookupResult LookupOnce(const std::string& host, Clock::time_point deadline) {
  SweepParked();
  auto l = std::make_unique<Lookup>();
  l->name = host;
  l->hints.ai_family = AF_INET;
  l->hints.ai_socktype = SOCK_STREAM;
  l->cb.ar_name = l->name.c_str();
  l->cb.ar_request = &l->hints;
  gaicb* list[1] = {&l->cb};
  // A submission failure is returned directly as the gai code.
  if (int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0) return {{}, rc};
  // gai_suspend can return on completion, on a signal or at the timeout. The loop re-checks the
  // state and recomputes the remaining time on every pass.
  while (::gai_error(&l->cb) == EAI_INPROGRESS) {
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) break;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    const gaicb* wait[1] = {&l->cb};
    ::gai_suspend(wait, 1, &ts);
  }
  int rc = ::gai_error(&l->cb);
  // The cancel may not take effect at once. A lookup that is still running is parked rather than
  // freed, and the call reports EAI_AGAIN as a temporary failure.
  if (rc == EAI_INPROGRESS) {
    ::gai_cancel(&l->cb);
    if (::gai_error(&l->cb) == EAI_INPROGRESS) {
      std::lock_guard lock(parked_mu);
      parked.push_back(std::move(l));
    } else if (l->cb.ar_result) {
      ::freeaddrinfo(l->cb.ar_result);
    }
    return {{}, EAI_AGAIN};
  }
  LookupResult out{{}, rc};
  // Only IPv4 answers are kept, matching the hints. Duplicates are dropped and the first-seen
  // order is kept.
  for (addrinfo* ai = l->cb.ar_result; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET) continue;
    auto* sin = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
    std::uint32_t a = ntohl(sin->sin_addr.s_addr);
    if (std::find(out.addrs.begin(), out.addrs.end(), a) == out.addrs.end()) out.addrs.push_back(a);
  }
  if (l->cb.ar_result) ::freeaddrinfo(l->cb.ar_result);
  return out;
}

// ---- curl plumbing ----

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool IsTokenChar(unsigned char c) {
  static const std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return std::isalnum(c) || kExtra.find(static_cast<char>(c)) != std::string_view::npos;
}

// The connection layer's state for one call: the checked addresses.
struct Pin {
  std::vector<std::uint32_t> addrs;
  int port = 0;
};

// A random byte picks one of the checked addresses; if getrandom fails, the first address is used.
// If no addresses are left, the connection is refused outright.
curl_socket_t OpenPinnedSocket(void* clientp, curlsocktype, curl_sockaddr* address) {
  auto* pin = static_cast<Pin*>(clientp);
  if (pin->addrs.empty()) return CURL_SOCKET_BAD;
  unsigned char r = 0;
  if (::getrandom(&r, 1, 0) != 1) r = 0;
  std::uint32_t chosen = pin->addrs[r % pin->addrs.size()];
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<std::uint16_t>(pin->port));
  sin.sin_addr.s_addr = htonl(chosen);
  // Whatever address the transfer asked for, it gets this one.
  address->family = AF_INET;
  address->socktype = SOCK_STREAM;
  address->protocol = IPPROTO_TCP;
  address->addrlen = sizeof sin;
  std::memcpy(&address->addr, &sin, sizeof sin);
  // Only the socket is created here; curl connects it to the address rewritten above.
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
}

// One exchange's answer as it arrives.
struct Exchange {
  std::size_t limit = 0;  // bytes kept; one more marks truncation
  std::string body;
  bool truncated = false;
  std::map<std::string, std::string> headers;
  std::string location;
};

// Returning less than `len` makes curl abort the transfer with CURLE_WRITE_ERROR, which one_try
// accepts when `truncated` is set. With a 1024-byte limit, 1000 bytes already kept and a 100-byte
// chunk, 24 bytes are added.
std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::size_t len = size * n;
  std::size_t room = ex->limit - ex->body.size();
  if (len > room) {
    ex->body.append(data, room);
    ex->truncated = true;
    return 0;  // stop reading: the rest is not wanted
  }
  ex->body.append(data, len);
  return len;
}

// try_emplace keeps only the first value of a repeated header, and Location likewise keeps its
// first value.
std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (httpc::ParseStatusLine(line)) {
    ex->headers.clear();  // a new answer (after 1xx, or the next redirect)
    ex->location.clear();
    return size * n;
  }
  auto field = httpc::ParseHeaderField(line);
  if (!field) return size * n;
  std::string key = CanonicalHeaderKey(field->first);
  ex->headers.try_emplace(key, field->second);
  if (key == "Location" && ex->location.empty()) ex->location = field->second;
  return size * n;
}

struct TryResult {
  std::optional<Response> response;
  std::optional<act::Error> error;
  bool timeout = false;
};

// "a.b.c" lies under "b.c", while "xb.c" does not, because the character before the suffix must be
// a dot.
bool SameOrSubdomain(const std::string& parent, const std::string& child) {
  if (parent == child) return true;
  return child.size() > parent.size() && child.ends_with(parent) && child[child.size() - parent.size() - 1] == '.';
}

}  // namespace

// A name containing any non-token character is returned unchanged. Otherwise each letter at the
// start or after '-' is upper-cased and the rest are lower-cased, so "content-TYPE" becomes
// "Content-Type".
std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

act::Status Request::Validate() {
  // The method is upper-cased in place, so "get" is accepted and every later comparison sees
  // "GET".
  std::transform(Method.begin(), Method.end(), Method.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  static const char* kMethods[] = {"GET", "PUT", "HEAD", "POST", "PATCH", "DELETE"};
  if (std::none_of(std::begin(kMethods), std::end(kMethods), [&](const char* m) { return Method == m; })) {
    return act::Fail(act::Errorf("unsupported HTTP method {}", act::Quote(Method)));
  }

  // The scheme as a URL parser reads it: letters, digits, + - . after a
  // first letter, ended by a colon.
  std::string scheme;
  if (auto colon = URL.find(':'); colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(URL[0]))) {
    std::string_view head(URL.data(), colon);
    if (std::all_of(head.begin(), head.end(), [](unsigned char c) {
          return std::isalnum(c) || c == '+' || c == '-' || c == '.';
        })) {
      scheme = Lower(std::string(head));
    }
  }
  // A URL with no colon, or with a scheme such as "ftp", stops here.
  if (scheme != "http" && scheme != "https") {
    return act::Fail(act::Error("only 'http' or 'https' url schemes are allowed"));
  }

  // The host as the authority part names it; curl would read "http:///x"
  // as the host "x", so an empty one is caught here.
  {
    std::string_view rest = std::string_view(URL).substr(scheme.size() + 1);
    std::string_view authority;
    if (rest.starts_with("//")) {
      rest.remove_prefix(2);
      authority = rest.substr(0, rest.find_first_of("/?#"));
    }
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view name = authority.starts_with('[') ? authority.substr(0, authority.find(']') + 1)
                                                      : authority.substr(0, authority.find(':'));
    if (name.empty() || name == "[]") return act::Fail(act::Error("hostname cannot be empty"));
  }

  httpc::GlobalInit();
  httpc::Url u(curl_url());
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, URL.c_str(), CURLU_NO_AUTHORITY);
  if (rc != CURLUE_OK) return act::Fail(act::Errorf("url parse failed: {}", curl_url_strerror(rc)));
  std::string h = Lower(httpc::UrlPart(u.get(), CURLUPART_HOST));
  // The brackets are removed so that an IPv6 host compares equal to the inet_ntop text of an
  // allowed-host entry.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.empty()) return act::Fail(act::Error("hostname cannot be empty"));
  host = h;

  std::string p = httpc::UrlPart(u.get(), CURLUPART_PORT);
  if (p.empty()) {
    port = scheme == "http" ? 80 : 443;
  } else {
    int value = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
    if (ec != std::errc() || end != p.data() + p.size()) {
      return act::Fail(act::Errorf("invalid port number: {}", act::Quote(p)));
    }
    port = value;
  }
  // Tries is kept within 1 to 10, and a value of zero or below becomes 3.
  if (Tries <= 0) Tries = 3;
  if (Tries > 10) Tries = 10;
  return {};
}

std::string Response::ToJSON() const {
  // ordered_json keeps the keys in the order status_code, headers, body, truncated.
  nlohmann::ordered_json j;
  j["status_code"] = StatusCode;
  nlohmann::ordered_json headers = nlohmann::ordered_json::object();
  for (const auto& [k, v] : Headers) headers[k] = v;  // std::map: sorted by name
  j["headers"] = std::move(headers);
  j["body"] = Body;
  j["truncated"] = Truncated;
  return act::DumpJSON(j);
}

Option WithAllowedHosts(std::vector<std::string> hosts) {
  return [hosts = std::move(hosts)](Client& c) {
    // Hosts are stored lower-cased, and each use of this option adds to the list rather than
    // replacing it.
    for (const auto& h : hosts) c.allowedHosts_.push_back(Lower(h));
  };
}

Option WithCidrExempt(const std::string& cidr, std::vector<int> ports) {
  auto net = ParseCidr(cidr);
  // An invalid network fails when the option is created, not later when a request is made. An
  // empty port list exempts every port.
  act::Assert(net.has_value(), "invalid exempt network {}", act::Quote(cidr));
  return [e = CidrExempt{net->network, net->mask, std::move(ports)}](Client& c) { c.cidrExempts_.push_back(e); };
}

Option WithRetryPause(std::chrono::milliseconds pause) {
  return [pause](Client& c) { c.retryPause_ = pause; };
}

Option WithCacheDir(std::string dir) {
  return [dir = std::move(dir)](Client& c) { c.cacheDir_ = dir; };
}

Option WithCAFile(std::string path) {
  return [path = std::move(path)](Client& c) { c.caFile_ = path; };
}

Client::Client(const std::vector<Option>& options) {
  // Options are applied in order. Later options win for single values such as the retry pause,
  // while host and exemption lists accumulate.
  for (const Option& o : options) o(*this);
}

void Client::ApplyLimits(::agentic::httptool::Request& r) const {
  // A value below 1 takes the default and is then capped at the maximum; a Timeout of 0 becomes
  // defaultTimeout_, and 999 becomes maxTimeout_.
  if (r.Timeout < 1) r.Timeout = defaultTimeout_;
  r.Timeout = std::min(r.Timeout, maxTimeout_);
  if (r.MaxBody < 1) r.MaxBody = defaultBodyLimit_;
  r.MaxBody = std::min(r.MaxBody, maxBodyLimit_);
}

act::Result<Response> Client::Request(::agentic::httptool::Request req) const {
  if (auto st = req.Validate(); !st) return act::Fail(st.error());

  // An empty list allows any host. An entry that is an IP literal matches only its canonical text,
  // so "0:0::1" matches the host "::1". Any other entry matches itself and its subdomains.
  if (!allowedHosts_.empty()) {
    bool ok = std::any_of(allowedHosts_.begin(), allowedHosts_.end(), [&](const std::string& entry) {
      unsigned char buf[sizeof(in6_addr)];
      for (int family : {AF_INET, AF_INET6}) {
        if (::inet_pton(family, entry.c_str(), buf) == 1) {
          char canon[INET6_ADDRSTRLEN] = {};
          ::inet_ntop(family, buf, canon, sizeof canon);
          return req.host == canon;
        }
      }
      return SameOrSubdomain(entry, req.host);
    });
    if (!ok) return act::Fail(act::Errorf("visit {} prohibited", act::Quote(req.host)));
  }

  ApplyLimits(req);
  // One deadline covers name resolution, every try and every redirect.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(req.Timeout);

  // Resolution, tried back to back.
  LookupResult lookup;
  // Lookups are retried back to back, but only after temporary errors. An answer with no IPv4
  // address counts as no data and ends the call at once with host not found.
  for (int attempt = 0; attempt < req.Tries; ++attempt) {
    lookup = LookupOnce(req.host, deadline);
    if (lookup.gai == 0 && lookup.addrs.empty()) lookup.gai = EAI_NODATA;
    if (lookup.gai == 0) break;
    if (lookup.gai == EAI_NONAME || lookup.gai == EAI_NODATA) {
      return act::Fail(act::Errorf("host not found: {}", act::Quote(req.host)));
    }
    if (Clock::now() >= deadline) break;
  }
  if (lookup.gai != 0) {
    std::string why = lookup.gai == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(lookup.gai);
    return act::Fail(act::Errorf("resolve host {} failed: lookup {}: {}", act::Quote(req.host), req.host, why));
  }

  Pin pin;
  pin.port = req.port;
  // If any resolved address falls in an exempt network for this port, only the exempt addresses
  // are pinned. Otherwise every address is checked against the banned networks, and a single
  // banned address refuses the whole request.
  for (std::uint32_t a : lookup.addrs) {
    bool exempt = std::any_of(cidrExempts_.begin(), cidrExempts_.end(), [&](const CidrExempt& e) {
      return (a & e.mask) == e.network &&
             (e.ports.empty() || std::find(e.ports.begin(), e.ports.end(), req.port) != e.ports.end());
    });
    if (exempt) pin.addrs.push_back(a);
  }
  if (pin.addrs.empty()) {
    for (const Net& net : BannedNetworks()) {
      for (std::uint32_t a : lookup.addrs) {
        if ((a & net.mask) == net.network) return act::Fail(act::Errorf("access to {} is banned", AddrText(a)));
      }
    }
    pin.addrs = lookup.addrs;
  }

  // Request headers under their canonical names; the transport owns Host,
  // Content-Length and Transfer-Encoding. A name or value that could split
  // the header block is refused.
  std::vector<std::string> header_lines;
  bool has_accept_encoding = false, has_content_type = false, has_user_agent = false;
  for (const auto& [name, value] : req.Headers) {
    std::string key = CanonicalHeaderKey(name);
    // An empty name, or one with non-token characters (which CanonicalHeaderKey leaves unchanged),
    // is refused here.
    if (key.empty() || !std::all_of(key.begin(), key.end(), [](unsigned char c) { return IsTokenChar(c); })) {
      return act::Fail(act::Errorf("create request failed: invalid header field name {}", act::Quote(name)));
    }
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return act::Fail(act::Errorf("create request failed: invalid header field value for {}", act::Quote(key)));
    }
    if (key == "Host" || key == "Content-Length" || key == "Transfer-Encoding") continue;
    has_accept_encoding |= key == "Accept-Encoding";
    has_content_type |= key == "Content-Type";
    has_user_agent |= key == "User-Agent";
    // In curl's header list, "Name;" sends the header with an empty value, while "Name:" alone
    // suppresses a header curl would otherwise add.
    header_lines.push_back(value.empty() ? key + ";" : key + ": " + value);
  }
  if (!has_content_type) header_lines.push_back("Content-Type:");  // curl would add a form type
  if (!has_user_agent) header_lines.push_back("User-Agent: vela-http/1.0");
  // This suppresses curl's own Expect header, so a request body is sent without waiting for a 100
  // Continue.
  header_lines.push_back("Expect:");

  httpc::Easy curl = httpc::NewEasy();
  if (!curl) return act::Fail(act::Error("create request failed: cannot create a transfer"));
  // A CURLOPT_CONNECT_TO entry with an empty source host and port applies to every connection.
  // Every hop, including redirects to other hosts, therefore connects to the first pinned address
  // at the request's port.
  const std::string connect_to = fmt::format("::{}:{}", AddrText(pin.addrs.front()), pin.port);
  char errbuf[CURL_ERROR_SIZE] = {};

  // One exchange of one try; redirects are followed by the caller.
  auto exchange = [&](const std::string& method, const std::string& url, const std::string* body,
                      const std::vector<std::string>& lines, Exchange& ex) -> CURLcode {
    CURL* h = curl.get();
    // The handle is reused for every exchange, so reset clears the previous exchange's options
    // before all of them are set again.
    curl_easy_reset(h);
    auto headers = httpc::MakeHeaders(lines);
    if (!headers) return CURLE_OUT_OF_MEMORY;
    httpc::HeaderList connect;
    if (!httpc::AppendHeader(connect, connect_to)) return CURLE_OUT_OF_MEMORY;
    // Each exchange's timeout is whatever remains of the overall deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return CURLE_OPERATION_TIMEDOUT;
    httpc::SetCommon(h, {errbuf, caFile_});
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Pinned: no proxy, redirects followed by the caller, and every
    // connection goes to a checked address at the request's port.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect.get());
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OpenPinnedSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &pin);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers->get());
    // Without a caller-supplied Accept-Encoding, gzip is requested and curl decodes the body.
    if (!has_accept_encoding) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    httpc::SetMethod(h, method, body);
    return curl_easy_perform(h);
  };

  auto one_try = [&]() -> TryResult {
    std::string method = req.Method;
    std::string url = req.URL;
    // GET and HEAD send no body when it is empty; the other methods send the body even when it is
    // empty.
    const std::string* body = req.Body.empty() && (method == "GET" || method == "HEAD") ? nullptr : &req.Body;
    std::vector<std::string> lines = header_lines;
    for (int redirects = 0;; ++redirects) {
      Exchange ex;
      // MaxBody counts kilobytes, so 64 gives a limit of 65536 bytes.
      ex.limit = static_cast<std::size_t>(req.MaxBody) * 1024;
      CURLcode rc = exchange(method, url, body, lines, ex);
      if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && ex.truncated)) {
        std::string why = httpc::ErrorText(rc, errbuf);
        return {std::nullopt, act::Errorf("{} {}: {}", httpc::MethodWord(method), act::Quote(url), why),
                rc == CURLE_OPERATION_TIMEDOUT};
      }
      long status = 0;
      curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
      bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
      // A redirect status that carries no Location is returned as an ordinary response.
      if (!redirect || ex.location.empty()) {
        Response r;
        r.StatusCode = static_cast<int>(status);
        r.Headers = std::move(ex.headers);
        // operator[] inserts an empty Content-Encoding when it is absent, and the else branch
        // removes that inserted empty entry again.
        if (!has_accept_encoding && Lower(r.Headers["Content-Encoding"]) == "gzip") {
          // The body was decoded; its encoding and length no longer apply.
          r.Headers.erase("Content-Encoding");
          r.Headers.erase("Content-Length");
        } else if (r.Headers["Content-Encoding"].empty()) {
          r.Headers.erase("Content-Encoding");
        }
        r.Body = std::move(ex.body);
        r.Truncated = ex.truncated;
        return {std::move(r), std::nullopt, false};
      }
      // Up to 10 redirects are followed; the 11th redirect response is reported as an error.
      if (redirects == 10) {
        return {std::nullopt, act::Errorf("{} {}: stopped after 10 redirects", httpc::MethodWord(method), act::Quote(url)),
                false};
      }
      httpc::Url next(curl_url());
      curl_url_set(next.get(), CURLUPART_URL, url.c_str(), 0);
      CURLUcode uc = curl_url_set(next.get(), CURLUPART_URL, ex.location.c_str(), 0);
      std::string scheme = Lower(httpc::UrlPart(next.get(), CURLUPART_SCHEME));
      if (uc != CURLUE_OK || (scheme != "http" && scheme != "https")) {
        return {std::nullopt,
                act::Errorf("{} {}: failed to follow redirect to {}", httpc::MethodWord(method), act::Quote(url),
                            act::Quote(ex.location)),
                false};
      }
      std::string next_url = httpc::UrlPart(next.get(), CURLUPART_URL);
      std::string next_host = Lower(httpc::UrlPart(next.get(), CURLUPART_HOST));
      // The usual method rules: 303 becomes GET (HEAD stays HEAD), 301 and
      // 302 turn POST into GET, and only 307/308 keep the body.
      if (status == 303 && method != "HEAD") method = "GET";
      if ((status == 301 || status == 302) && method == "POST") method = "GET";
      if (status != 307 && status != 308) body = nullptr;
      // Credential and cookie headers are dropped once a hop leaves the original host's domain.
      // The comparison is with req.host, so they do not return on later hops.
      if (!SameOrSubdomain(req.host, next_host)) {
        std::erase_if(lines, [](const std::string& l) {
          std::string key = l.substr(0, l.find_first_of(":;"));
          return key == "Authorization" || key == "Www-Authenticate" || key == "Cookie" || key == "Cookie2";
        });
      }
      // Referer is replaced on every hop and left out when going from https to http.
      std::erase_if(lines, [](const std::string& l) { return l.starts_with("Referer:"); });
      if (!(url.starts_with("https:") && next_url.starts_with("http:"))) lines.push_back("Referer: " + url);
      url = next_url;
    }
  };

  TryResult last;
  for (int attempt = 1; attempt <= req.Tries; ++attempt) {
    last = one_try();
    // Errors are retried only when they were timeouts, and responses only when the status is 429
    // or 5xx. Tries are separated by retryPause_, and none starts after the deadline.
    bool again = last.error ? last.timeout : (last.response->StatusCode == 429 || last.response->StatusCode >= 500);
    if (!again || attempt == req.Tries || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(retryPause_);
  }
  if (last.error) return act::Fail(act::Errorf("request failed: {}", *last.error));
  return std::move(*last.response);
}

act::Result<std::string> Client::Call(::agentic::httptool::Request request) const {
  // Persist is read before the request is moved into Request.
  const bool persist = request.Persist;
  auto answer = Request(std::move(request));
  if (!answer) return act::Fail(answer.error());
  if (persist) {
    // The directory must be ours: another local user could have made it
    // first, or put a link in its place.
    if (::mkdir(cacheDir_.c_str(), 0700) != 0) act::Assert(errno == EEXIST, "mkdir {}: {}", cacheDir_, std::strerror(errno));
    struct stat st {};
    act::Assert(::lstat(cacheDir_.c_str(), &st) == 0, "stat {}: {}", cacheDir_, std::strerror(errno));
    // lstat does not follow links, so a symlink in the directory's place fails the S_ISDIR check.
    // The directory must also belong to the effective user.
    act::Assert(S_ISDIR(st.st_mode) && st.st_uid == ::geteuid(), "{} is not a private directory of this user",
                cacheDir_);
    std::string path = cacheDir_ + "/XXXXXXXXXX";
    // mkostemp replaces the X's with a unique name and creates the file exclusively with mode
    // 0600.
    act::UniqueFd fd(::mkostemp(path.data(), O_CLOEXEC));
    act::Assert(bool(fd), "create file in {}: {}", cacheDir_, std::strerror(errno));
    // Write and close failures raise instead of returning an error Result. On success the body is
    // replaced by the saved path and status, and the headers are kept.
    if (int err = act::WriteAll(fd.get(), answer->Body); err != 0) act::Raisef("write {}: {}", path, std::strerror(err));
    if (int err = fd.Close(); err != 0) act::Raisef("close {}: {}", path, std::strerror(err));
    answer->Body = fmt::format("Content saved to: {} (Status: {})", path, answer->StatusCode);
  }
  return answer->ToJSON();
}

std::vector<openai::tool::Tool> Client::Tools() const {
  namespace tool = openai::tool;
  namespace arg = openai::tool::arg;
  // 64-bit arguments are clamped to the int range, so huge values saturate before ApplyLimits caps
  // them.
  auto to_int = [](std::int64_t v) {
    return static_cast<int>(std::clamp<std::int64_t>(v, INT_MIN, INT_MAX));
  };
  // The tool's function holds its own copy of this client, so the tool keeps working independently
  // of the original Client object's lifetime.
  tool::Tool t =
      tool::New("http_request", "发送 HTTP 请求")
          .Params(tool::String("method")
                      .Enum("GET", "POST", "PUT", "DELETE", "PATCH", "HEAD")
                      .Desc("HTTP 方法")
                      .Required(),
                  tool::String("url").Desc("完整的 URL 地址").Required(),
                  tool::Object("headers").Desc("请求头"),
                  tool::String("body").Desc("请求体内容"),
                  tool::Int("timeout").Desc(
                      fmt::format("请求超时时间（默认{}秒，最大{}秒）", defaultTimeout_, maxTimeout_)),
                  tool::Int("max_body").Desc(
                      fmt::format("返回内容大小限制（默认{}KB，最大{}KB）", defaultBodyLimit_, maxBodyLimit_)),
                  tool::Int("tries").Desc("尝试次数，默认3次（间隔固定为1秒）"),
                  tool::Bool("persist").Desc("如果为 true，将响应保存到临时文件并返回路径；否则直接返回内容"))
          .Func([client = *this, to_int](const nlohmann::json& a) -> act::Result<std::string> {
            ::agentic::httptool::Request r;
            r.Method = arg::String(a, "method");
            r.URL = arg::String(a, "url");
            r.Headers = arg::Object(a, "headers");
            r.Body = arg::String(a, "body");
            r.Timeout = to_int(arg::Int(a, "timeout"));
            r.MaxBody = to_int(arg::Int(a, "max_body"));
            r.Tries = to_int(arg::Int(a, "tries"));
            r.Persist = arg::Bool(a, "persist");
            return client.Call(std::move(r));
          });
  return {std::move(t)};
}

}  // namespace agentic::httptool
