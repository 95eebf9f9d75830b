// The guarded HTTP client against real loopback servers, made reachable
// through an exemption for their port.
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "act/assert.h"
#include "agentic/http_tool.h"
#include "fakes/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using agentic::httptool::Client;
using agentic::httptool::Request;

// A cpp-httplib server on 127.0.0.1 and a free port, stopped on destruction.
class LoopbackServer {
 public:
  // Routes are registered before binding so that no request can arrive at a server without
  // handlers; bind_to_any_port picks a free port on the loopback address, and the constructor then
  // spins for up to 5 s until the listener reports it is running, so tests can connect right away.
  explicit LoopbackServer(std::function<void(httplib::Server&)> routes) {
    routes(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  }
  // stop() must come before the jthread member is destroyed and joins, because listen_after_bind
  // only returns once the server is stopped; thread_ is declared last, so it is destroyed, and
  // joined, before server_.
  ~LoopbackServer() { server_.stop(); }
  int port() const { return port_; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  // Declared before thread_ so it outlives the listening thread during destruction.
  httplib::Server server_;
  int port_ = 0;
  std::jthread thread_;
};

Client Reaching(const LoopbackServer& s, std::vector<agentic::httptool::Option> more = {}) {
  more.push_back(agentic::httptool::WithCidrExempt("127.0.0.0/8", {s.port()}));
  more.push_back(agentic::httptool::WithRetryPause(10ms));
  return Client(more);
}

// Table of Validate cases: a valid request has its method upper-cased, host lower-cased, port
// defaulted from the scheme (80 or 443) and Tries normalised, for example 0 or -1 become 3, 50 is
// capped to 10, and 4 stays 4; an invalid one fails with an error whose text starts with the
// expected prefix.
TEST(HttpValidate, NormalisesAndRefuses) {
  struct Case {
    std::string method, url;
    int tries;
    // Only a prefix is compared, since parse errors carry further detail after the colon.
    std::string error;  // empty: valid
    std::string host;
    int port;
    int want_tries;
  };
  const Case cases[] = {
      {"get", "http://Example.COM/x", 0, "", "example.com", 80, 3},
      {"Post", "https://example.com:8443/", 50, "", "example.com", 8443, 10},
      {"PATCH", "HTTPS://example.com", -1, "", "example.com", 443, 3},
      {"DELETE", "http://[::1]:81/", 4, "", "::1", 81, 4},
      {"TRACE", "http://example.com/", 0, R"(unsupported HTTP method "TRACE")", "", 0, 0},
      {"", "http://example.com/", 0, R"(unsupported HTTP method "")", "", 0, 0},
      {"GET", "ftp://example.com/", 0, "only 'http' or 'https' url schemes are allowed", "", 0, 0},
      {"GET", "example.com/x", 0, "only 'http' or 'https' url schemes are allowed", "", 0, 0},
      {"GET", "http:///path", 0, "hostname cannot be empty", "", 0, 0},
      {"GET", "http://exa mple.com/", 0, "url parse failed:", "", 0, 0},
      {"GET", "http://example.com:http/", 0, "url parse failed:", "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.url);
    // Validate fills host and port and rewrites Method and Tries in place, which is why r is
    // checked after the call.
    Request r{.Method = c.method, .URL = c.url, .Tries = c.tries};
    auto st = r.Validate();
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().text().starts_with(c.error)) << st.error().text();
      continue;
    }
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(r.host, c.host);
    EXPECT_EQ(r.port, c.port);
    EXPECT_EQ(r.Tries, c.want_tries);
    // The expected method is the input upper-cased byte by byte, so "Post" must come back as
    // "POST" and "get" as "GET".
    EXPECT_EQ(r.Method, [&] {
      std::string m = c.method;
      for (char& ch : m) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      return m;
    }());
  }
}

// ApplyLimits replaces a zero or negative Timeout with 30 and MaxBody with 256, caps them at 120
// and 1024, and leaves in-range values such as 7 and 9 unchanged.
TEST(HttpLimits, ClampTimeoutAndBody) {
  Client client;
  struct Case {
    int timeout, max_body, want_timeout, want_body;
  };
  for (const Case& c : {Case{0, 0, 30, 256}, Case{500, 5000, 120, 1024}, Case{-3, -1, 30, 256}, Case{7, 9, 7, 9}}) {
    Request r{.Timeout = c.timeout, .MaxBody = c.max_body};
    client.ApplyLimits(r);
    EXPECT_EQ(r.Timeout, c.want_timeout);
    EXPECT_EQ(r.MaxBody, c.want_body);
  }
}

TEST(HttpBanned, RefusesLocalAndReservedAddressesInAnyNotation) {
  // The exemption's port does not match, so it must not help.
  Client client({agentic::httptool::WithCidrExempt("127.0.0.0/8", {1})});
  struct Case {
    std::string url, address;
  };
  const Case cases[] = {
      {"http://127.0.0.1/", "127.0.0.1"},
      {"http://localhost:8080/", "127.0.0.1"},
      {"http://10.1.2.3/", "10.1.2.3"},
      {"http://169.254.169.254/latest/meta-data", "169.254.169.254"},
      {"http://172.16.5.4/", "172.16.5.4"},
      {"http://192.168.1.1/", "192.168.1.1"},
      {"http://100.64.0.1/", "100.64.0.1"},
      {"http://0.0.0.0/", "0.0.0.0"},
      {"http://192.0.0.8/", "192.0.0.8"},
      {"http://198.18.0.1/", "198.18.0.1"},
      {"http://224.0.0.1/", "224.0.0.1"},
      {"http://255.255.255.255/", "255.255.255.255"},
      {"http://2130706433/", "127.0.0.1"},      // decimal
      {"http://0177.0.0.1/", "127.0.0.1"},      // octal
      {"http://0x7f000001/", "127.0.0.1"},      // hexadecimal
      {"https://0x0a.0.0.1:9/", "10.0.0.1"},    // mixed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Tries is 1 so a refused case cannot spend time retrying.
    auto r = client.Request(Request{.Method = "GET", .URL = c.url, .Tries = 1});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "access to " + c.address + " is banned");
  }
}

TEST(HttpBanned, OnlyIPv4IsLookedUp) {
  // The expected error is a lookup failure rather than a ban, which shows that the bracketed IPv6
  // literal is not turned into an address the ban check sees.
  auto r = Client().Request(Request{.Method = "GET", .URL = "http://[::1]:8080/", .Tries = 1});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("host not found: \"::1\"") ||
              r.error().text().starts_with("resolve host \"::1\" failed"))
      << r.error().text();
}

// The allow list is checked before anything else: hosts not on it, including a near miss such as
// notexample.com and the loopback address, fail with a "visit ... prohibited" error even without a
// Tries limit.
TEST(HttpBanned, AllowedHostsComeFirst) {
  Client client({agentic::httptool::WithAllowedHosts({"example.com", "10.0.0.1"})});
  for (const char* url : {"http://evil.com/", "http://notexample.com/", "http://127.0.0.1/"}) {
    SCOPED_TRACE(url);
    auto r = client.Request(Request{.Method = "GET", .URL = url});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("visit \"")) << r.error().text();
    EXPECT_TRUE(r.error().text().ends_with("\" prohibited")) << r.error().text();
  }
  // An allowed literal address passes the list and meets the banned check.
  auto r = client.Request(Request{.Method = "GET", .URL = "http://10.0.0.1/", .Tries = 1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "access to 10.0.0.1 is banned");
}

TEST(HttpRequest, RoundTripThroughAnExemption) {
  LoopbackServer server([](httplib::Server& s) {
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Seen-Token", req.get_header_value("X-Token"));
      res.set_header("x-lower", "1");
      res.set_content(req.method + ":" + req.body, "text/plain");
    });
  });
  // Both conditions must hold here: localhost is on the allow list, and the exemption admits its
  // loopback address on the server's port.
  Client client = Reaching(server, {agentic::httptool::WithAllowedHosts({"localhost"})});
  std::string url = "http://localhost:" + std::to_string(server.port()) + "/echo";
  // The lower-case method and header name test normalisation on the way out; the echo handler
  // reflects both the method and the X-Token value.
  auto r = client.Request(Request{.Method = "post", .URL = url, .Headers = {{"x-token", "abc"}}, .Body = "<hi>"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->StatusCode, 200);
  EXPECT_EQ(r->Body, "POST:<hi>");
  EXPECT_FALSE(r->Truncated);
  // Response header names come back in canonical form, so the server's "x-lower" is found under
  // "X-Lower".
  EXPECT_EQ(r->Headers["X-Seen-Token"], "abc");
  EXPECT_EQ(r->Headers["X-Lower"], "1");
  EXPECT_EQ(r->Headers["Content-Type"], "text/plain");

  Request req{.Method = "POST", .URL = url, .Body = "<hi>"};
  // Call wraps Request and serialises the result as JSON text.
  auto text = client.Call(req);
  ASSERT_TRUE(text) << text.error().text();
  // ordered_json keeps the key order of the text, so the check below sees the order Call wrote,
  // not a sorted one.
  auto j = nlohmann::ordered_json::parse(*text);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"status_code", "headers", "body", "truncated"}));
  EXPECT_NE(text->find(R"("body":"POST:\u003chi\u003e")"), std::string::npos) << *text;

  // Header injection is refused before anything is sent.
  auto bad = client.Request(Request{.Method = "GET", .URL = url, .Headers = {{"X-A", "1\r\nX-B: 2"}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), R"(create request failed: invalid header field value for "X-A")");
}

// Redirects are followed on the connection's originally resolved address: the Location host may
// change, but the socket does not.
TEST(HttpRequest, RedirectsStayOnThePinnedAddress) {
  std::atomic<int> hops = 0;
  LoopbackServer server([&](httplib::Server& s) {
    // A host name nobody resolves: reaching it proves the connection stayed pinned.
    s.Get("/away", [&](const httplib::Request& req, httplib::Response& res) {
      // elsewhere.invalid cannot resolve, so a 200 from /final only happens if the client reused
      // the pinned loopback address; X-Port carries the server's port into the redirect target.
      res.set_redirect("http://elsewhere.invalid:" + req.get_header_value("X-Port") + "/final");
    });
    s.Get("/final", [](const httplib::Request& req, httplib::Response& res) {
      // The Host header shows the client still sends the redirect's host name while connecting to
      // the pinned address.
      res.set_content("final at " + req.get_header_value("Host"), "text/plain");
    });
    // 303 makes the client switch to GET and drop the body, giving "GET:"; 307 keeps the method
    // and body, giving "POST:data".
    s.Post("/see-other", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/method", 303); });
    s.Post("/keep", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/method", 307); });
    s.Get("/method", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + ":" + req.body, "text/plain");
    });
    s.Post("/method", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + ":" + req.body, "text/plain");
    });
    // Each request counts a hop and redirects back to itself, so the client's redirect limit ends
    // the loop.
    s.Get("/loop", [&](const httplib::Request&, httplib::Response& res) {
      ++hops;
      res.set_redirect("/loop");
    });
  });
  Client client = Reaching(server);
  std::string port = std::to_string(server.port());

  struct Case {
    std::string method, path, body, want;
  };
  const Case cases[] = {
      {"GET", "/away", "", "final at elsewhere.invalid:" + port},
      {"POST", "/see-other", "data", "GET:"},
      {"POST", "/keep", "data", "POST:data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = client.Request(Request{.Method = c.method, .URL = server.Url(c.path), .Headers = {{"X-Port", port}},
                                    .Body = c.body});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->StatusCode, 200);
    EXPECT_EQ(r->Body, c.want);
  }

  auto r = client.Request(Request{.Method = "GET", .URL = server.Url("/loop"), .Tries = 1});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("request failed: ")) << r.error().text();
  EXPECT_TRUE(r.error().text().ends_with("stopped after 10 redirects")) << r.error().text();
  // 11 hits means the first request plus 10 followed redirects before the client stops.
  EXPECT_EQ(hops.load(), 11);
}

// TLS goes to the pinned address and is still verified against the URL's
// host name.
TEST(HttpRequest, TlsVerifiesTheUrlHostName) {
  // A shell script uses openssl to make a throwaway CA and two leaf certificates signed by it, one
  // with subject alternative name localhost and one with other.test, all valid for one day.
  fakes::TempDir tmp;
  const std::string d = tmp.path().string();
  const std::string script =
      "cd " + d + " && exec >/dev/null 2>&1 && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.crt "
      "-days 1 -subj /CN=test-ca && "
      "for name in localhost other.test; do "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout $name.key -out $name.csr "
      "-subj /CN=$name && printf 'subjectAltName=DNS:%s' $name > $name.ext && "
      "openssl x509 -req -in $name.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out $name.crt -days 1 "
      "-extfile $name.ext || exit 1; done";
  ASSERT_EQ(std::system(script.c_str()), 0) << "openssl could not make test certificates";

  struct Case {
    std::string cert;
    bool ok;
  };
  for (const Case& c : {Case{"localhost", true}, Case{"other.test", false}}) {
    SCOPED_TRACE(c.cert);
    httplib::SSLServer server((d + "/" + c.cert + ".crt").c_str(), (d + "/" + c.cert + ".key").c_str());
    server.Get("/t", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
    int port = server.bind_to_any_port("127.0.0.1");
    // The thread lambda captures server by reference; thread is declared after server, so it is
    // joined before the server is destroyed.
    std::jthread thread([&] { server.listen_after_bind(); });
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!server.is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();

    // The exemption is built per case because each server binds a different port, and WithCAFile
    // makes the test CA the trust root.
    Client client({agentic::httptool::WithCidrExempt("127.0.0.0/8", {port}),
                   agentic::httptool::WithCAFile(d + "/ca.crt")});
    auto r = client.Request(
        Request{.Method = "GET", .URL = "https://localhost:" + std::to_string(port) + "/t", .Tries = 1});
    // Stopping here, before any ASSERT can return early, ensures the jthread's join at scope exit
    // does not block on a running listener.
    server.stop();
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->Body, "secure");
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().text().find("no alternative certificate subject name matches target host name 'localhost'"),
                std::string::npos)
          << r.error().text();
    }
  }
}

// The server returns n bytes of 'x'; MaxBody is in KiB, with 0 meaning 256 KiB, and a body longer
// than the limit is cut to it and flagged Truncated.
TEST(HttpRequest, BodyLimitTruncates) {
  LoopbackServer server([](httplib::Server& s) {
    s.Get("/big", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.get_param_value("n")), 'x'), "text/plain");
    });
  });
  Client client = Reaching(server);
  struct Case {
    std::size_t size;
    int max_body;
    std::size_t want;
    bool truncated;
  };
  // Worked limits: 262145 bytes under the 256 KiB default gives 262144 and truncated; exactly
  // 262144 is not truncated; MaxBody 4 gives 4096; MaxBody 5000 is capped at 1024, so 2 MiB is cut
  // to 1048576.
  const Case cases[] = {
      {256 * 1024 + 1, 0, 256 * 1024, true},
      {256 * 1024, 0, 256 * 1024, false},
      {5000, 4, 4096, true},
      {2 * 1024 * 1024, 5000, 1024 * 1024, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    auto r = client.Request(
        Request{.Method = "GET", .URL = server.Url("/big?n=" + std::to_string(c.size)), .MaxBody = c.max_body});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Body.size(), c.want);
    EXPECT_EQ(r->Truncated, c.truncated);
  }
}

// Only 503 is retried: Tries 0 becomes 3 hits and 50 is capped at 10, while 404 is returned after
// a single hit.
TEST(HttpRequest, TriesOnOverloadButNotOnOtherAnswers) {
  std::atomic<int> hits = 0;
  LoopbackServer server([&](httplib::Server& s) {
    s.Get("/busy", [&](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.status = 503;
      res.set_content("busy " + std::to_string(hits.load()), "text/plain");
    });
    s.Get("/missing", [&](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.status = 404;
    });
    s.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
      ++hits;
      std::this_thread::sleep_for(1100ms);
      res.set_content("late", "text/plain");
    });
  });
  Client client = Reaching(server);
  struct Case {
    std::string path;
    int tries;
    int want_hits;
    int want_status;  // 0: the call fails
  };
  const Case cases[] = {
      {"/busy", 0, 3, 503},
      {"/busy", 50, 10, 503},
      {"/missing", 0, 1, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // hits is shared with the handlers and reset per case so each count covers one Request call.
    hits = 0;
    auto start = std::chrono::steady_clock::now();
    auto r = client.Request(Request{.Method = "GET", .URL = server.Url(c.path), .Tries = c.tries});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->StatusCode, c.want_status);
    EXPECT_EQ(hits.load(), c.want_hits);
    // The pauses were the injected 10 ms, not 1 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    if (c.want_status == 503) {
      // The body returned is the last try's, for example "busy 3" after three hits.
      EXPECT_EQ(r->Body, "busy " + std::to_string(c.want_hits));
    }
  }

  // One deadline covers every try: a 1 s limit ends the call while the first
  // try still waits.
  hits = 0;
  // Timeout is in seconds; the handler sleeps 1.1 s, so the one overall deadline expires during
  // the first try and no retry follows, which is why hits stays at 1 even though the default Tries
  // is 3.
  auto r = client.Request(Request{.Method = "GET", .URL = server.Url("/slow"), .Timeout = 1});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("request failed: Get \"")) << r.error().text();
  EXPECT_EQ(hits.load(), 1);
}

// With Persist, Call writes the body to a new file under the cache directory and returns a body
// that names the file and status instead of the content.
TEST(HttpRequest, PersistSavesTheBody) {
  LoopbackServer server([](httplib::Server& s) {
    s.Get("/doc", [](const httplib::Request&, httplib::Response& res) { res.set_content("document body", "text/plain"); });
  });
  fakes::TempDir tmp;
  std::string cache = (tmp.path() / "http_cache").string();
  Client client = Reaching(server, {agentic::httptool::WithCacheDir(cache)});
  auto text = client.Call(Request{.Method = "GET", .URL = server.Url("/doc"), .Persist = true});
  ASSERT_TRUE(text) << text.error().text();
  auto j = nlohmann::json::parse(*text);
  std::string body = j["body"];
  const std::string prefix = "Content saved to: " + cache + "/";
  ASSERT_TRUE(body.starts_with(prefix)) << body;
  ASSERT_TRUE(body.ends_with(" (Status: 200)")) << body;
  // 18 is the length of "Content saved to: " and 14 of " (Status: 200)", so this cuts out the file
  // path between them.
  std::string path = body.substr(18, body.size() - 18 - 14);
  EXPECT_EQ(fakes::TempDir::Read(path), "document body");
  // The directory is expected to be created owner-only (0700) and the file owner read and write
  // (0600).
  EXPECT_EQ(std::filesystem::status(cache).permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(path).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A link in the directory's place is not followed.
  std::string linked = (tmp.path() / "linked").string();
  // The cache directory path is a symlink to an existing directory, and persisting through it is
  // expected to throw act::Failure instead of writing via the link.
  std::filesystem::create_directory_symlink(tmp.path(), linked);
  Client fooled = Reaching(server, {agentic::httptool::WithCacheDir(linked)});
  EXPECT_THROW((void)fooled.Call(Request{.Method = "GET", .URL = server.Url("/doc"), .Persist = true}), act::Failure);
}

}  // namespace

namespace {

// Tools() exposes the client as one function tool named http_request, whose declaration is checked
// field by field and whose Exec takes JSON argument text.
TEST(HttpTool, DeclaredAndCalledThroughTheToolLayer) {
  LoopbackServer server([](httplib::Server& s) {
    s.Get("/t", [](const httplib::Request&, httplib::Response& res) { res.set_content("tool", "text/plain"); });
  });
  auto tools = Reaching(server).Tools();
  ASSERT_EQ(tools.size(), 1u);
  const openai::tool::Tool& t = tools[0];
  EXPECT_EQ(t.Name(), "http_request");
  nlohmann::json decl = t;
  const auto& params = decl["function"]["parameters"];
  // The timeout and max_body descriptions state the same defaults and maxima that ApplyLimits
  // enforces: 30 and 120 seconds, 256 and 1024 KB.
  EXPECT_EQ(decl["function"]["description"], "发送 HTTP 请求");
  EXPECT_EQ(params["required"], nlohmann::json::array({"method", "url"}));
  EXPECT_EQ(params["properties"]["timeout"]["description"], "请求超时时间（默认30秒，最大120秒）");
  EXPECT_EQ(params["properties"]["max_body"]["description"], "返回内容大小限制（默认256KB，最大1024KB）");
  EXPECT_EQ(params["properties"]["headers"]["additionalProperties"]["type"], "string");
  // The method enum has 6 entries, one for each verb Validate accepts.
  EXPECT_EQ(params["properties"]["method"]["enum"].size(), 6u);

  nlohmann::json args = {{"method", "get"}, {"url", server.Url("/t")}, {"tries", 1}};
  // Exec's output is the same JSON that Call produces, so the body and truncated fields appear at
  // its end.
  auto out = t.Exec({}, args.dump());
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_NE(out->find(R"("body":"tool","truncated":false})"), std::string::npos) << *out;

  // A missing required argument is reported by the tool layer with the tool's name before any
  // request is made.
  auto missing = t.Exec({}, R"({"method":"GET"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "tool http_request: missing required param: url");
  // Port 1 does not match the server port that Reaching exempts, so the loopback address is
  // banned.
  auto refused = t.Exec({}, R"({"method":"GET","url":"http://127.0.0.1:1/"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "access to 127.0.0.1 is banned");
}

}  // namespace
