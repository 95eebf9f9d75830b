// The download server over real HTTP on a loopback port.
#include "docserver/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "act/fd.h"
#include "act/log.h"
#include "docserver/http_file.h"
#include "docserver/raw_http.h"
#include "fakes/log_capture.h"
#include "fakes/process.h"
#include "fakes/temp_dir.h"

namespace {

using namespace rawhttp;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;


std::size_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// A wiki root with documents, secrets a server must not hand out, and a
// directory beside it that links point to.
class DocServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "wiki";
    dir_.Write("wiki/raw/document/d1/a.pdf", "%PDF-1.4 fake");
    dir_.Write("wiki/raw/document/d1/a.md", "# a");
    dir_.Write("wiki/raw/git/repo/.git/config", "url = https://user:token@example.com/r.git");
    dir_.Write("wiki/raw/git/repo/README.md", "readme");
    dir_.Write("wiki/raw/git/.repo_state", "abc");
    dir_.Write("wiki/knowledge.db", "SQLite format 3");
    dir_.Write("wiki/knowledge.db-wal", "wal");
    dir_.Write("wiki/history/u1/s1.jsonl", "{}");
    dir_.Write("wiki/中文手册.pdf", "%PDF chinese");
    dir_.Write("wiki/digits.txt", std::string(kDigits));
    dir_.Write("outside/secret.txt", "host secret");
    fs::create_symlink(dir_.path() / "outside/secret.txt", root_ / "raw/link.txt");
    fs::create_symlink(dir_.path() / "outside", root_ / "raw/escape");
    fs::create_symlink(root_ / "raw/git/repo/.git", root_ / "gitlink");
    fs::create_symlink(root_ / "knowledge.db", root_ / "db-alias");
    ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
    // A fixed modification time for the conditional requests.
    SetTime(root_ / "digits.txt", kMtime);

    cfg_.WikiRoot = root_.string();
    cfg_.Database.Path = (root_ / "knowledge.db").string();
    cfg_.HistoryDir = (root_ / "history").string();
    previous_log_ = act::LogWriter();
    act::SetLogWriter(log_);
  }
  void TearDown() override { act::SetLogWriter(previous_log_); }

  static void SetTime(const fs::path& file, std::time_t t) {
    timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  }

  std::unique_ptr<docserver::DocServer> Start(docserver::Options options = {}) {
    options.host = "127.0.0.1";
    options.port = 0;
    auto server = docserver::StartDocServer(cfg_, options);
    EXPECT_TRUE(server && server->listening()) << log_->text();
    return server;
  }

  static constexpr std::string_view kDigits =
      "0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789";
  static constexpr std::time_t kMtime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT

  fakes::TempDir dir_;
  fs::path root_;
  config::Config cfg_;
  std::shared_ptr<fakes::LogCapture> log_ = std::make_shared<fakes::LogCapture>();
  std::shared_ptr<act::LogSink> previous_log_;
};

TEST_F(DocServerTest, ServesFilesAsDownloadsAndListsDirectories) {
  auto server = Start();
  const std::uint16_t port = server->port();
  EXPECT_THAT(log_->text(), HasSubstr("文档服务启动于 127.0.0.1:0，根目录: " + root_.string()));

  Response pdf = Fetch(port, "/raw/document/d1/a.pdf");
  EXPECT_EQ(pdf.status, 200);
  EXPECT_EQ(pdf.body, "%PDF-1.4 fake");
  EXPECT_EQ(pdf.Header("content-disposition"), "attachment; filename=\"a.pdf\"");
  EXPECT_EQ(pdf.Header("content-type"), "application/pdf");
  EXPECT_EQ(pdf.Header("content-length"), "13");
  EXPECT_EQ(pdf.Header("accept-ranges"), "bytes");
  EXPECT_FALSE(pdf.Header("last-modified").empty());

  // The root: a listing named "document", without what must stay hidden.
  Response listing = Fetch(port, "/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.Header("content-disposition"), "attachment; filename=\"document\"");
  EXPECT_EQ(listing.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_THAT(listing.body, HasSubstr("<a href=\"raw/\">raw/</a>"));
  EXPECT_THAT(listing.body, HasSubstr("<a href=\"digits.txt\">digits.txt</a>"));
  EXPECT_THAT(listing.body, HasSubstr("<a href=\"%E4%B8%AD%E6%96%87%E6%89%8B%E5%86%8C.pdf\">中文手册.pdf</a>"));
  for (const char* hidden : {"knowledge.db", "history", "gitlink", "db-alias", "pipe"}) {
    EXPECT_THAT(listing.body, Not(HasSubstr(hidden))) << hidden;
  }
  Response raw = Fetch(port, "/raw/");
  for (const char* hidden : {"link.txt", "escape"}) EXPECT_THAT(raw.body, Not(HasSubstr(hidden))) << hidden;
  Response git = Fetch(port, "/raw/git/repo/");
  EXPECT_THAT(git.body, HasSubstr("README.md"));
  EXPECT_THAT(git.body, Not(HasSubstr(".git")));
  EXPECT_EQ(Fetch(port, "/raw/git/").body.find(".repo_state"), std::string::npos);

  // A directory's URL ends in "/", a file's does not.
  Response redirect = Fetch(port, "/raw/document?x=1");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.Header("location"), "/raw/document/?x=1");
  EXPECT_EQ(Fetch(port, "/raw/document/d1/a.pdf/").Header("location"), "/raw/document/d1/a.pdf");
}

TEST_F(DocServerTest, RefusesWhatLiesOutsideOrMustStayPrivate) {
  auto server = Start();
  struct Case {
    const char* target;
    const char* why;
  };
  const Case cases[] = {
      {"/../outside/secret.txt", "dot-dot segments stay at the root"},
      {"/raw/../../outside/secret.txt", "dot-dot segments below the root"},
      {"/%2e%2e/outside/secret.txt", "percent-encoded dot segments"},
      {"/raw/%2E%2E/%2e%2e%2foutside%2fsecret.txt", "encoded slashes and dots"},
      {"/raw/link.txt", "a link to a file outside the root"},
      {"/raw/escape/secret.txt", "a link to a directory outside the root"},
      {"/raw/git/repo/.git/config", "a hidden element"},
      {"/raw/git/.repo_state", "a hidden file"},
      {"/gitlink/config", "a link whose real location is hidden"},
      {"/knowledge.db", "the database"},
      {"/knowledge.db-wal", "the database's log"},
      {"/db-alias", "a link to the database"},
      {"/history/u1/s1.jsonl", "the history directory"},
      {"/history/", "the history directory itself"},
      {"/pipe", "not a regular file"},
      {"/missing.pdf", "missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + ": " + c.why);
    Response r = Fetch(server->port(), c.target);
    EXPECT_EQ(r.status, 404);
    EXPECT_THAT(r.body, Not(HasSubstr("secret")));
    EXPECT_THAT(r.body, Not(HasSubstr("token")));
  }
  EXPECT_EQ(Fetch(server->port(), "/bad%zzescape").status, 400);
}

TEST_F(DocServerTest, AnswersOnlyGet) {
  auto server = Start();
  for (const char* method : {"POST", "HEAD", "PUT", "DELETE", "OPTIONS"}) {
    SCOPED_TRACE(method);
    Response r = Fetch(server->port(), "/raw/document/d1/a.pdf", {}, method);
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
    if (std::string(method) != "HEAD") {
      EXPECT_EQ(r.body, "Method not allowed\n");
    }
  }
}

TEST_F(DocServerTest, NamesThatNeedEscaping) {
  auto server = Start();
  Response r = Fetch(server->port(), "/%E4%B8%AD%E6%96%87%E6%89%8B%E5%86%8C.pdf");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-disposition"),
            "attachment; filename=\"中文手册.pdf\"; filename*=UTF-8''%E4%B8%AD%E6%96%87%E6%89%8B%E5%86%8C.pdf");

  struct Case {
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {"a.pdf", "attachment; filename=\"a.pdf\""},
      {"say \"hi\\\".txt", "attachment; filename=\"say \\\"hi\\\\\\\".txt\""},
      {"cr\r\nSet-Cookie: x=1\x7f.txt", "attachment; filename=\"crSet-Cookie: x=1.txt\""},
      {"é 1.txt", "attachment; filename=\"é 1.txt\"; filename*=UTF-8''%C3%A9%201.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(docserver::ContentDisposition(c.name), c.want);
  }
}

TEST_F(DocServerTest, ByteRanges) {
  auto server = Start();
  const std::string digits(kDigits);
  struct Case {
    const char* range;
    int status;
    std::string body;           // single ranges and full answers
    std::string content_range;  // empty: none
  };
  const Case cases[] = {
      {"bytes=0-9", 206, "0123456789", "bytes 0-9/100"},
      {"bytes=-5", 206, "56789", "bytes 95-99/100"},
      {"bytes=97-", 206, "789", "bytes 97-99/100"},
      {"bytes=98-1000", 206, "89", "bytes 98-99/100"},
      {"bytes=100-200", 416, "invalid range: failed to overlap\n", "bytes */100"},
      {"bytes=-0", 416, "invalid range: failed to overlap\n", "bytes */100"},
      {"bytes=5-1", 416, "invalid range: failed to overlap\n", "bytes */100"},
      {"lines=1-2", 416, "invalid range: failed to overlap\n", "bytes */100"},
      // Overlapping ranges that add up to more than the file: the whole file.
      {"bytes=0-99,0-99", 200, digits, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    Response r = Fetch(server->port(), "/digits.txt", {std::string("Range: ") + c.range});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("content-range"), c.content_range);
    EXPECT_EQ(r.Header("content-length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.Header("content-disposition"), "attachment; filename=\"digits.txt\"");
  }

  // Several ranges: one multipart body with a part per range.
  Response multi = Fetch(server->port(), "/digits.txt", {"Range: bytes=0-1, 10-12"});
  EXPECT_EQ(multi.status, 206);
  const std::string type = multi.Header("content-type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  const std::string boundary = type.substr(type.find('=') + 1);
  EXPECT_EQ(multi.body, "--" + boundary +
                            "\r\nContent-Range: bytes 0-1/100\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01"
                            "\r\n--" + boundary +
                            "\r\nContent-Range: bytes 10-12/100\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n012"
                            "\r\n--" + boundary + "--\r\n");
  EXPECT_EQ(multi.Header("content-length"), std::to_string(multi.body.size()));

  // If-Range: the range holds only while the file is the one the client saw.
  const std::string seen = docserver::FormatHTTPDate(kMtime);
  EXPECT_EQ(Fetch(server->port(), "/digits.txt", {"Range: bytes=0-1", "If-Range: " + seen}).status, 206);
  Response changed = Fetch(server->port(), "/digits.txt", {"Range: bytes=0-1", "If-Range: " + docserver::FormatHTTPDate(kMtime - 60)});
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body, digits);
}

TEST_F(DocServerTest, ConditionalRequests) {
  auto server = Start();
  const std::string mtime = docserver::FormatHTTPDate(kMtime);
  EXPECT_EQ(mtime, "Tue, 14 Nov 2023 22:13:20 GMT");
  struct Case {
    std::string field;
    int status;
  };
  const Case cases[] = {
      {"If-Modified-Since: " + mtime, 304},
      {"If-Modified-Since: " + docserver::FormatHTTPDate(kMtime + 3600), 304},
      {"If-Modified-Since: Tuesday, 14-Nov-23 22:13:20 GMT", 304},
      {"If-Modified-Since: Tue Nov 14 22:13:20 2023", 304},
      {"If-Modified-Since: " + docserver::FormatHTTPDate(kMtime - 1), 200},
      {"If-Modified-Since: not a date", 200},
      {"If-Unmodified-Since: " + docserver::FormatHTTPDate(kMtime - 1), 412},
      {"If-Unmodified-Since: " + mtime, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    Response r = Fetch(server->port(), "/digits.txt", {c.field});
    EXPECT_EQ(r.status, c.status);
    if (c.status == 304) {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.Header("last-modified"), mtime);
    }
    if (c.status == 200) {
      EXPECT_EQ(r.Header("last-modified"), mtime);
    }
  }
}

TEST_F(DocServerTest, SendsALargeFileWithFlatMemory) {
  const std::uint64_t size = 1ull << 30;
  {
    act::UniqueFd fd(::open((root_ / "big.iso").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(size)), 0);  // sparse: no disk used
    ASSERT_EQ(::pwrite(fd.get(), "END", 3, static_cast<off_t>(size - 3)), 3);
  }
  auto server = Start();
  const std::size_t before = ResidentBytes();

  act::UniqueFd fd = Connect(server->port());
  SendAll(fd.get(), "GET /big.iso HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string head;
  bool in_body = false;
  std::uint64_t body = 0;
  std::string tail;
  std::vector<char> buf(1 << 20);
  std::size_t peak = before;
  for (int reads = 0;; ++reads) {
    ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (n <= 0) break;
    std::string_view got(buf.data(), static_cast<std::size_t>(n));
    if (!in_body) {
      const std::size_t old = head.size();
      head.append(got);
      std::size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      in_body = true;
      head.resize(end + 4);
      got.remove_prefix(end + 4 - old);
    }
    body += got.size();
    tail += got.substr(got.size() > 3 ? got.size() - 3 : 0);
    if (tail.size() > 3) tail.erase(0, tail.size() - 3);
    if (reads % 64 == 0) peak = std::max(peak, ResidentBytes());
  }
  EXPECT_THAT(head, HasSubstr("Content-Length: 1073741824\r\n"));
  EXPECT_EQ(body, size);
  EXPECT_EQ(tail, "END");
  // The file is a thousand times larger than what the process gained.
  EXPECT_LT(peak - before, 64u << 20) << "before " << before << " peak " << peak;

  Response end = Fetch(server->port(), "/big.iso", {"Range: bytes=-3"});
  EXPECT_EQ(end.status, 206);
  EXPECT_EQ(end.body, "END");
}

TEST_F(DocServerTest, DropsSlowAndIdleClients) {
  docserver::Options options;
  options.read_timeout = 200ms;
  options.write_timeout = 200ms;
  auto server = Start(options);

  // A slow-loris sender never finishes its header; a keep-alive client stays
  // idle after its answer. The server closes both (sooner than the client's
  // own 10 s receive limit).
  act::UniqueFd slow = Connect(server->port());
  SendAll(slow.get(), "GET / HTTP/1.1\r\nHost: x\r\n");
  act::UniqueFd idle = Connect(server->port());
  SendAll(idle.get(), "GET /digits.txt HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadAll(slow.get()), "");
  EXPECT_THAT(ReadAll(idle.get()), HasSubstr("\r\n\r\n" + std::string(kDigits)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // A reader that takes nothing of a large answer.
  {
    act::UniqueFd fd(::open((root_ / "big.bin").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    ASSERT_EQ(::ftruncate(fd.get(), 64 << 20), 0);
  }
  ASSERT_TRUE(fakes::WaitFor([&] { return server->connections() == 0; }, 10s)) << server->connections();
  act::UniqueFd stuck = Connect(server->port());
  SendAll(stuck.get(), "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
  // Taken first (before the accept the count is already 0), then dropped.
  ASSERT_TRUE(fakes::WaitFor([&] { return server->connections() == 1; }, 10s)) << server->connections();
  ASSERT_TRUE(fakes::WaitFor([&] { return server->connections() == 0; }, 10s)) << server->connections();
  // Dropped part way: what arrived is the head and only a part of the file.
  const std::string got = ReadAll(stuck.get());
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got.substr(0, 100);
  EXPECT_LT(got.size(), std::size_t{64} << 20);
}

TEST_F(DocServerTest, BoundsSimultaneousConnections) {
  docserver::Options options;
  options.max_connections = 2;
  auto server = Start(options);
  act::UniqueFd a = Connect(server->port());
  act::UniqueFd b = Connect(server->port());
  ASSERT_TRUE(fakes::WaitFor([&] { return server->connections() == 2; }, 5s));

  // The third is closed without an answer.
  act::UniqueFd c = Connect(server->port());
  SendAll(c.get(), "GET /digits.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(ReadAll(c.get()), "");
  EXPECT_EQ(server->connections(), 2u);

  // A freed slot serves again; both requests of a pipelined pair answer.
  a = act::UniqueFd();
  ASSERT_TRUE(fakes::WaitFor([&] { return server->connections() == 1; }, 5s));
  act::UniqueFd d = Connect(server->port());
  SendAll(d.get(),
          "GET /digits.txt HTTP/1.1\r\nHost: x\r\n\r\nGET /raw/document/d1/a.pdf HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  const std::string both = ReadAll(d.get());
  EXPECT_THAT(both, HasSubstr(std::string(kDigits) + "HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(both.ends_with("%PDF-1.4 fake")) << both;
}

TEST_F(DocServerTest, ConcurrentClients) {
  auto server = Start();
  std::vector<std::jthread> clients;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      act::UniqueFd fd = Connect(server->port());
      std::string requests;
      for (int i = 0; i < 20; ++i) requests += "GET /raw/document/d1/a.pdf HTTP/1.1\r\nHost: x\r\n\r\n";
      requests += "GET /digits.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
      SendAll(fd.get(), requests);
      std::string all = ReadAll(fd.get());
      std::size_t n = 0;
      for (std::size_t p = all.find("%PDF-1.4 fake"); p != std::string::npos; p = all.find("%PDF-1.4 fake", p + 1)) ++n;
      if (n == 20 && all.ends_with(std::string(kDigits))) good.fetch_add(1);
    });
  }
  clients.clear();
  EXPECT_EQ(good.load(), 4);
}

TEST_F(DocServerTest, TakenPortIsLoggedAndLeavesNoServer) {
  // Something else holds the port.
  act::UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder.get(), 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  const std::uint16_t port = ntohs(addr.sin_port);

  docserver::Options options;
  options.host = "127.0.0.1";
  options.port = port;
  auto server = docserver::StartDocServer(cfg_, options);
  ASSERT_NE(server, nullptr);
  EXPECT_FALSE(server->listening());
  EXPECT_THAT(log_->text(), HasSubstr(fmt::format("文档服务启动失败: listen tcp 127.0.0.1:{}: bind: address already in use", port)));
}

}  // namespace
