/*
 * A static file server over Boost.Beast for the wiki root, answering GET only. Each request target
 * is decoded and cleaned with the http_file helpers, then resolved through realpath against a
 * Policy that hides dot-names, the database files and the history directory. The answer is a file,
 * byte ranges, a listing or a redirect. Handler turns a Request into a Reply. A Session reads one
 * header at a time, hands it to the Handler, and writes the Reply's head and pieces one
 * asynchronous write at a time before reading again. DocServer::Impl owns one io_context per
 * thread, and its acceptor spreads connections across them and caps their number through a shared
 * counter.
 */
#include "docserver/server.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "act/fd.h"
#include "act/log.h"
#include "docserver/http_file.h"

namespace docserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

// Files are read and sent in pieces of this size.
constexpr std::size_t kChunk = 64 * 1024;
// Whole files up to this size go out in one write together with the header.
constexpr std::uint64_t kSmallFile = 64 * 1024;
// The header size cap given to each parser. A larger header fails the read with a Beast HTTP
// error, which OnRead answers with 400.
constexpr std::uint32_t kHeaderLimit = 16 * 1024;

// Copies no bytes: the view points into Beast's storage and is valid only as long as that storage
// is.
std::string_view Sv(beast::string_view s) { return {s.data(), s.size()}; }

// True when `path` is `dir` or lies below it (both real, absolute paths).
bool Under(const std::string& path, const std::string& dir) {
  // Checks the byte after the prefix, so "/srv/wikix" is not under "/srv/wiki". The root "/"
  // contains everything.
  if (dir == "/") return true;
  return path.size() >= dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         (path.size() == dir.size() || path[dir.size()] == '/');
}

// True when an element of the slash path begins with ".".
bool HasHiddenElement(std::string_view path) {
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    // Only the first byte of each non-empty element counts: "/a/.git/x" is hidden, "/a/b.c" is
    // not.
    if (slash > pos && path[pos] == '.') return true;
    pos = slash + 1;
  }
  return false;
}

// Follows symlinks and removes "." and ".."; returns empty when the path does not exist or cannot
// be resolved.
std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return {};
  return buf;
}

// What every request is checked against; fixed at start.
struct Policy {
  std::string root;                        // real location of the root
  std::vector<std::string> refused_files;  // the database and its companions
  std::vector<std::string> refused_dirs;   // the history directory
};

enum class Kind { kMissing, kFile, kDir };

// Resolves a path below the root (beginning with "/") to its real location
// and decides whether it may be served.
Kind Resolve(const Policy& policy, std::string_view rel, std::string& real) {
  // The hidden check runs twice: on the requested path before resolving, and on the resolved
  // remainder after, so a symlink into a dot-directory is refused too. Under refuses symlinks that
  // lead out of the root. Sockets, FIFOs and other special files count as missing. Every refusal
  // gets the same 404 as an absent file.
  if (HasHiddenElement(rel)) return Kind::kMissing;
  // With root "/" the relative path is already absolute; otherwise "/a" under root "/srv/wiki"
  // gives "/srv/wiki/a".
  std::string full = policy.root == "/" ? std::string(rel) : policy.root + std::string(rel);
  real = RealPath(full);
  if (real.empty() || !Under(real, policy.root)) return Kind::kMissing;
  if (HasHiddenElement(std::string_view(real).substr(policy.root == "/" ? 0 : policy.root.size()))) {
    return Kind::kMissing;
  }
  for (const std::string& f : policy.refused_files) {
    if (real == f) return Kind::kMissing;
  }
  for (const std::string& d : policy.refused_dirs) {
    if (Under(real, d)) return Kind::kMissing;
  }
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) return Kind::kMissing;
  if (S_ISREG(st.st_mode)) return Kind::kFile;
  if (S_ISDIR(st.st_mode)) return Kind::kDir;
  return Kind::kMissing;
}

// Formats the Date value at most once per second per thread. The returned reference stays valid
// until this thread calls again.
const std::string& CachedDate() {
  thread_local std::time_t at = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != at) {
    at = now;
    text = FormatHTTPDate(now);
  }
  return text;
}

// Returns 30 random lowercase hex digits for a multipart boundary. The engine is seeded once per
// thread.
std::string RandomBoundary() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 30; ++i) out += kDigits[rng() % 16];
  return out;
}

// One piece of an answer after its head: a text, or a range of the file.
struct Piece {
  // A text piece is sent as it is. A from_file piece sends length bytes starting at offset from
  // Reply::file; offset and length advance as chunks go out.
  std::string text;
  bool from_file = false;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// An answer: the head (status line, fields, and for short answers the whole
// body) and the pieces that follow it.
struct Reply {
  unsigned status = 200;
  // Names are views of string literals and values are owned strings. The order is kept when the
  // head is written.
  std::vector<std::pair<std::string_view, std::string>> fields;
  std::string body;                 // sent with the head
  std::uint64_t content_length = 0;  // of body plus pieces; set by Finish
  std::vector<Piece> pieces;
  // The opened file, moved here by File so that pieces can still be read from it after Handler
  // returns.
  act::UniqueFd file;
  bool has_body = true;              // false for 304

  void Field(std::string_view name, std::string value) { fields.emplace_back(name, std::move(value)); }
};

Reply TextReply(unsigned status, std::string body) {
  Reply r;
  r.status = status;
  r.Field("Content-Type", "text/plain; charset=utf-8");
  // Stops browsers from treating the error text as some other type.
  r.Field("X-Content-Type-Options", "nosniff");
  r.body = std::move(body);
  return r;
}

// Reads up to `n` bytes at `offset`; fewer only at the end of the file.
std::string ReadAt(int fd, std::uint64_t offset, std::size_t n) {
  // pread leaves the descriptor's offset alone, and EINTR is retried. An error and end of file
  // both end the loop, so a failure shows only as a shorter string.
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t k = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(offset + got));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    got += static_cast<std::size_t>(k);
  }
  out.resize(got);
  return out;
}

// The request as the handler needs it.
struct Request {
  // Views into the parser's message, valid until the next Read replaces the parser. Everything a
  // Reply keeps is built as owned strings.
  std::string_view method;
  std::string_view target;
  std::string_view if_modified_since;
  std::string_view if_unmodified_since;
  bool if_none_match = false;
  std::string_view if_range;
  std::string_view range;
};

class Handler {
 public:
  // Holds only a reference to the Policy, which lives in Shared and must outlive every Session.
  explicit Handler(const Policy& policy) : policy_(policy) {}

  Reply Serve(const Request& req) const {
    // Every method other than GET gets 405.
    if (req.method != "GET") {
      Reply r = TextReply(405, "Method not allowed\n");
      r.Field("Allow", "GET");
      return r;
    }
    std::string_view target = req.target;
    // The absolute form names the server too.
    for (std::string_view scheme : {"http://", "https://"}) {
      if (target.starts_with(scheme)) {
        target.remove_prefix(scheme.size());
        std::size_t slash = target.find('/');
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      }
    }
    // query keeps its leading "?", so Redirect can append it unchanged.
    std::string_view raw_path = target.substr(0, target.find('?'));
    std::string_view query =
        raw_path.size() < target.size() ? target.substr(raw_path.size()) : std::string_view{};
    std::optional<std::string> decoded = DecodeURLPath(raw_path);
    if (!decoded) return TextReply(400, "400 Bad Request\n");
    // A target such as "a" has no leading slash; one is added so that cleaning treats it as a path
    // below the root.
    if (!decoded->starts_with('/')) decoded->insert(0, "/");
    const std::string cleaned = CleanURLPath(*decoded);
    const std::string name = DownloadName(cleaned);

    // Route gets both paths: the cleaned one chooses the file, and the decoded one's trailing
    // slash decides the redirects.
    Reply r = Route(req, *decoded, cleaned, name, query);
    // The download header stays on every answer to a GET.
    r.fields.emplace(r.fields.begin(), "Content-Disposition", ContentDisposition(name));
    return r;
  }

 private:
  Reply Route(const Request& req, const std::string& decoded, const std::string& cleaned, const std::string& name,
              std::string_view query) const {
    std::string real;
    const Kind kind = Resolve(policy_, cleaned, real);
    if (kind == Kind::kMissing) return TextReply(404, "404 page not found\n");
    // Examples: "/docs" naming a directory gets 301 to "/docs/", and "/a.pdf/" naming a file gets
    // 301 to "/a.pdf".
    const bool slash_end = decoded.ends_with('/');
    // Listings link their entries relative to the directory's own URL, which
    // therefore ends in "/"; a file's does not. Locations are absolute paths
    // from the cleaned path, so they never name another host.
    if (kind == Kind::kDir && !slash_end) return Redirect(cleaned == "/" ? "/" : EscapePath(cleaned) + "/", query);
    if (kind == Kind::kFile && slash_end) return Redirect(EscapePath(cleaned), query);
    if (kind == Kind::kDir) return Listing(req, real);
    return File(req, real, name);
  }

  static Reply Redirect(std::string location, std::string_view query) {
    Reply r;
    r.status = 301;
    r.Field("Location", location + std::string(query));
    return r;
  }

  // 304 or 412 by the conditional fields; nullopt to go on.
  static std::optional<Reply> Preconditions(const Request& req, std::time_t mtime) {
    // If-Unmodified-Since is checked first, so 412 wins over 304. Any If-None-Match field turns
    // off If-Modified-Since. Dates that fail to parse are ignored. Times compare in whole seconds,
    // so a file changed at 10:00:00 gets 304 for an If-Modified-Since of 10:00:00.
    if (!req.if_unmodified_since.empty()) {
      if (auto t = ParseHTTPDate(req.if_unmodified_since); t && mtime > *t) {
        Reply r;
        r.status = 412;
        return r;
      }
    }
    if (!req.if_none_match && !req.if_modified_since.empty()) {
      if (auto t = ParseHTTPDate(req.if_modified_since); t && mtime <= *t) {
        Reply r;
        r.status = 304;
        r.has_body = false;
        r.Field("Last-Modified", FormatHTTPDate(mtime));
        return r;
      }
    }
    return std::nullopt;
  }

  Reply Listing(const Request& req, const std::string& real) const {
    struct stat st {};
    // The directory is stat'ed again to get its time; if it vanished after Resolve, the answer is
    // 404.
    if (::stat(real.c_str(), &st) != 0) return TextReply(404, "404 page not found\n");
    if (auto r = Preconditions(req, st.st_mtime)) return std::move(*r);
    DIR* dir = ::opendir(real.c_str());
    if (dir == nullptr) return TextReply(500, "Error reading directory\n");
    std::vector<ListingEntry> entries;
    // rel_dir is the directory's path below the root ("" for the root itself), so each entry can
    // pass through Resolve like a request. Entries that Resolve refuses (hidden, refused, leading
    // outside, special files) are left out.
    const std::string rel_dir = real == policy_.root ? "" : real.substr(policy_.root == "/" ? 0 : policy_.root.size());
    while (dirent* e = ::readdir(dir)) {
      std::string_view entry_name = e->d_name;
      if (entry_name.starts_with('.')) continue;
      std::string entry_real;
      Kind kind = Resolve(policy_, rel_dir + "/" + std::string(entry_name), entry_real);
      if (kind == Kind::kMissing) continue;
      entries.push_back({std::string(entry_name), kind == Kind::kDir});
    }
    ::closedir(dir);
    // Names sort by byte value, so uppercase names come before lowercase ones.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    Reply r;
    r.Field("Content-Type", "text/html; charset=utf-8");
    r.Field("Last-Modified", FormatHTTPDate(st.st_mtime));
    r.body = ListingHTML(entries);
    return r;
  }

  Reply File(const Request& req, const std::string& real, const std::string& name) const {
    // O_NOFOLLOW makes open fail if the final element has become a symlink since Resolve, and
    // fstat on the opened descriptor checks it is still a regular file. Either failure answers
    // 404.
    act::UniqueFd fd(::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return TextReply(404, "404 page not found\n");
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (auto r = Preconditions(req, st.st_mtime)) return std::move(*r);

    std::string type(ContentTypeByName(name));
    // A file with an unknown extension is sniffed from its first 512 bytes.
    if (type.empty()) type = SniffContentType(ReadAt(fd.get(), 0, 512));

    Reply r;
    r.Field("Accept-Ranges", "bytes");
    r.Field("Last-Modified", FormatHTTPDate(st.st_mtime));

    std::vector<ByteRange> ranges;
    bool use_range = !req.range.empty();
    if (use_range && !req.if_range.empty()) {
      // No entity tags here: only a date equal to the file's time keeps the range.
      auto t = ParseHTTPDate(req.if_range);
      // For example, an If-Range one second older than the file gets the whole file with status
      // 200.
      use_range = t && *t == st.st_mtime;
    }
    if (use_range) {
      RangeRequest parsed = ParseRange(req.range, size);
      // For example, "bytes=5000-" on a 1000-byte file.
      if (parsed.invalid) {
        Reply bad = TextReply(416, "invalid range: failed to overlap\n");
        bad.Field("Content-Range", "bytes */" + std::to_string(size));
        return bad;
      }
      // Example: "bytes=0-99,0-99" on 100 bytes sums to 200, which exceeds 100, so the whole file
      // goes out with 200.
      std::uint64_t sum = 0;
      for (const ByteRange& br : parsed.ranges) sum += br.length;
      // Ranges that ask for more than the file (overlaps) get the whole file.
      if (sum <= size) ranges = std::move(parsed.ranges);
    }

    if (ranges.size() == 1) {
      const ByteRange& br = ranges[0];
      r.status = 206;
      // The end is inclusive and length is at least 1, so {0, 100} gives "bytes 0-99/100".
      r.Field("Content-Range", fmt::format("bytes {}-{}/{}", br.start, br.start + br.length - 1, size));
      r.Field("Content-Type", type);
      r.pieces.push_back({{}, true, br.start, br.length});
    } else if (ranges.size() > 1) {
      const std::string boundary = RandomBoundary();
      r.status = 206;
      r.Field("Content-Type", "multipart/byteranges; boundary=" + boundary);
      // Each part is a CRLF (none before the first), the boundary line, its Content-Range and
      // Content-Type, a blank line and the file bytes. The closing delimiter follows the last
      // part.
      for (std::size_t i = 0; i < ranges.size(); ++i) {
        const ByteRange& br = ranges[i];
        r.pieces.push_back({fmt::format("{}--{}\r\nContent-Range: bytes {}-{}/{}\r\nContent-Type: {}\r\n\r\n",
                                        i == 0 ? "" : "\r\n", boundary, br.start, br.start + br.length - 1, size,
                                        type)});
        r.pieces.push_back({{}, true, br.start, br.length});
      }
      r.pieces.push_back({fmt::format("\r\n--{}--\r\n", boundary)});
    } else {
      r.Field("Content-Type", type);
      // A small file is read now and goes out in the same write as the head. A larger one is
      // streamed in chunks by WriteNext.
      if (size <= kSmallFile) {
        r.body = ReadAt(fd.get(), 0, static_cast<std::size_t>(size));
      } else {
        r.pieces.push_back({{}, true, 0, size});
      }
    }
    r.file = std::move(fd);
    return r;
  }

  const Policy& policy_;
};

// Status line, fields and the body sent with them.
std::string Head(const Reply& r, bool keep_alive, bool http10) {
  // The status line always says HTTP/1.1. An HTTP/1.0 client keeps the connection only with an
  // explicit "Connection: keep-alive", while HTTP/1.1 needs only "close". A 304 carries no
  // Content-Length. content_length must be set by Send before this runs.
  std::string out;
  out.reserve(256 + r.body.size());
  out += fmt::format("HTTP/1.1 {} {}\r\n", r.status, Sv(http::obsolete_reason(http::int_to_status(r.status))));
  for (const auto& [name, value] : r.fields) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "Date: ";
  out += CachedDate();
  out += "\r\n";
  if (r.has_body) out += fmt::format("Content-Length: {}\r\n", r.content_length);
  if (!keep_alive) {
    out += "Connection: close\r\n";
  } else if (http10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  out += r.body;
  return out;
}

// One per server, referenced by every Session and never moved. connections counts live Sessions:
// the accept handler raises it and ~Session lowers it.
struct Shared {
  Policy policy;
  Options options;
  std::atomic<std::size_t> connections{0};
};

// Kept alive by the shared_ptr bound into each pending handler. When a handler ends without
// starting another, as after Close, the Session is destroyed and the count drops.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Shared& shared)
      : stream_(std::move(socket)), shared_(shared), handler_(shared.policy) {}
  ~Session() { shared_.connections.fetch_sub(1); }

  void Start() {
    // Dispatching makes Read run on the socket's own io_context rather than on the acceptor's.
    asio::dispatch(stream_.get_executor(), beast::bind_front_handler(&Session::Read, shared_from_this()));
  }

 private:
  void Read() {
    // A Beast parser handles one message, so each request gets a fresh one. Replacing it also ends
    // the previous request's views.
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // The timeout covers waiting for the whole header, including idle time between keep-alive
    // requests.
    stream_.expires_after(shared_.options.read_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Session::OnRead, shared_from_this()));
  }

  void OnRead(beast::error_code ec, std::size_t) {
    if (ec) {
      // A malformed request gets a 400; an ended, timed-out or broken
      // connection is just closed.
      if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        Send(TextReply(400, "400 Bad Request\n"), false, false);
      } else {
        Close();
      }
      return;
    }
    const auto& req = parser_->get();
    Request r;
    r.method = Sv(req.method_string());
    r.target = Sv(req.target());
    auto field = [&](http::field f) {
      auto it = req.find(f);
      return it == req.end() ? std::string_view{} : Sv(it->value());
    };
    r.if_modified_since = field(http::field::if_modified_since);
    r.if_unmodified_since = field(http::field::if_unmodified_since);
    // Only the presence of If-None-Match matters; Preconditions uses it to skip If-Modified-Since.
    r.if_none_match = req.find(http::field::if_none_match) != req.end();
    r.if_range = field(http::field::if_range);
    r.range = field(http::field::range);
    // A request with a body is answered, then the connection closes: the
    // body is never read.
    const bool keep_alive = req.keep_alive() && parser_->is_done();
    Send(handler_.Serve(r), keep_alive, req.version() < 11, req.method() == http::verb::head);
  }

  // Writes the answer; a HEAD request gets its head only.
  void Send(Reply reply, bool keep_alive, bool http10, bool head_only = false) {
    reply_ = std::move(reply);
    keep_alive_ = keep_alive;
    if (reply_.has_body) {
      // The length is taken before a HEAD strips the body, so the head announces the size the body
      // would have had. A 304 has no body and sends no length.
      reply_.content_length = reply_.body.size();
      for (const Piece& p : reply_.pieces) reply_.content_length += p.from_file ? p.length : p.text.size();
    }
    if (head_only) {
      reply_.body.clear();
      reply_.pieces.clear();
    }
    // The head becomes piece 0, so the status line, fields and short body go out first, then the
    // pieces in order.
    reply_.pieces.insert(reply_.pieces.begin(), Piece{Head(reply_, keep_alive, http10)});
    next_ = 0;
    WriteNext();
  }

  void WriteNext() {
    // Only one write is ever outstanding: each pass either starts one write and returns, or
    // finishes the reply. A text piece goes out whole and OnWrite(true) moves on. A file piece
    // goes out in chunks of up to kChunk bytes, with offset and length advanced before each write,
    // and OnWrite(false) returns to the same piece until its length is 0. For example, a 150 KiB
    // piece goes out as 64, 64 and 22 KiB.
    while (next_ < reply_.pieces.size()) {
      Piece& p = reply_.pieces[next_];
      if (!p.from_file) {
        stream_.expires_after(shared_.options.write_timeout);
        asio::async_write(stream_, asio::buffer(p.text), beast::bind_front_handler(&Session::OnWrite, shared_from_this(), true));
        return;
      }
      if (p.length == 0) {
        ++next_;
        continue;
      }
      // The chunk buffer is allocated only for replies that have file pieces, and it is freed once
      // the reply is done.
      if (chunk_.empty()) chunk_.resize(kChunk);
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(p.length, kChunk));
      ssize_t got;
      do {
        got = ::pread(reply_.file.get(), chunk_.data(), want, static_cast<off_t>(p.offset));
      } while (got < 0 && errno == EINTR);
      // The file shrank or cannot be read: the promised length cannot be
      // kept, so the connection ends here.
      if (got <= 0) return Close();
      p.offset += static_cast<std::uint64_t>(got);
      p.length -= static_cast<std::uint64_t>(got);
      stream_.expires_after(shared_.options.write_timeout);
      asio::async_write(stream_, asio::buffer(chunk_.data(), static_cast<std::size_t>(got)),
                        beast::bind_front_handler(&Session::OnWrite, shared_from_this(), false));
      return;
    }
    // Dropping the reply and freeing the chunk buffer leaves an idle keep-alive connection holding
    // no file data.
    reply_ = Reply{};
    if (chunk_.size() > 0) std::vector<char>().swap(chunk_);
    if (keep_alive_) {
      Read();
    } else {
      Close();
    }
  }

  void OnWrite(bool whole_piece, beast::error_code ec, std::size_t) {
    if (ec) return Close();
    // whole_piece is false for file chunks, so next_ stays on the piece until its length reaches
    // 0.
    if (whole_piece) ++next_;
    WriteNext();
  }

  void Close() {
    // Errors are ignored, since the peer may already have closed the connection.
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  Shared& shared_;
  Handler handler_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  Reply reply_;
  std::size_t next_ = 0;
  bool keep_alive_ = false;
  std::vector<char> chunk_;
};

std::string LowerFirst(std::string text) {
  // Lowercases the first byte of a system error text, for example "Address already in use" becomes
  // "address already in use", to fit after "bind: ".
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

struct DocServer::Impl {
  // Declared before the io_contexts: the connections they destroy on the way
  // out still reach these.
  Shared shared;
  // One io_context per thread, each connection on one of them: a
  // connection's handlers never run concurrently and the threads share no
  // queue. The first also runs the acceptor.
  std::vector<std::unique_ptr<asio::io_context>> ios;
  // Keeps each run() from returning while its io_context has nothing queued, for example before
  // its first connection.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> retry;
  std::atomic<std::uint16_t> port{0};
  std::size_t next_io = 0;  // used by the accept handler only
  std::vector<std::jthread> threads;

  explicit Impl(unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      // The concurrency hint of 1 matches the single thread that runs each io_context.
      ios.push_back(std::make_unique<asio::io_context>(1));
      work.push_back(asio::make_work_guard(*ios.back()));
    }
  }

  ~Impl() {
    // Stopping the io_contexts abandons every pending accept, read and write;
    // destroying them (after the threads are joined) closes each connection.
    for (auto& io : ios) io->stop();
    // Clearing the jthreads joins them. Only after that are the timer and acceptor released, and
    // the io_contexts last, while Shared still exists.
    threads.clear();
    retry.reset();
    acceptor.reset();
    work.clear();
    ios.clear();
  }

  void Accept() {
    // Each accepted socket goes to the next io_context in turn; with four, the order is 0, 1, 2,
    // 3, 0. The acceptor and the retry timer live on ios[0], so this handler runs only there. Each
    // path arms another accept or the timer, except when the operation was aborted at shutdown.
    asio::io_context& io = *ios[next_io++ % ios.size()];
    acceptor->async_accept(io.get_executor(), [this](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        // Out of descriptors, for example: try again shortly instead of spinning.
        retry->expires_after(std::chrono::milliseconds(100));
        retry->async_wait([this](beast::error_code wait_ec) {
          if (!wait_ec) Accept();
        });
        return;
      }
      // Over the limit, the connection is accepted and closed at once without an answer. The count
      // is checked and raised only here on ios[0]; Sessions on other threads may only lower it
      // meanwhile.
      if (shared.connections.load() >= shared.options.max_connections) {
        beast::error_code ignored;
        socket.close(ignored);
      } else {
        shared.connections.fetch_add(1);
        std::make_shared<Session>(std::move(socket), shared)->Start();
      }
      Accept();
    });
  }

  // Opens the listener; the error text on failure.
  std::optional<std::string> Listen(const std::string& host, std::uint16_t listen_port, const std::string& addr) {
    beast::error_code ec;
    tcp::endpoint endpoint;
    // An empty host listens on the IPv6 wildcard with v6_only off, so IPv4 clients also arrive.
    // Where an IPv6 socket cannot be opened, the IPv4 wildcard is used instead.
    if (host.empty()) {
      endpoint = tcp::endpoint(tcp::v6(), listen_port);
    } else {
      auto address = asio::ip::make_address(host, ec);
      if (ec) return fmt::format("listen tcp {}: {}", addr, LowerFirst(ec.message()));
      endpoint = tcp::endpoint(address, listen_port);
    }
    acceptor.emplace(*ios[0]);
    acceptor->open(endpoint.protocol(), ec);
    if (ec && host.empty()) {
      // No IPv6 on this host: every IPv4 interface.
      endpoint = tcp::endpoint(tcp::v4(), listen_port);
      ec.clear();
      acceptor->open(endpoint.protocol(), ec);
    }
    if (ec) return fmt::format("listen tcp {}: socket: {}", addr, LowerFirst(ec.message()));
    if (endpoint.protocol() == tcp::v6() && host.empty()) acceptor->set_option(asio::ip::v6_only(false), ec);
    // reuse_address lets a restarted server bind the port while connections from the previous run
    // are still in TIME_WAIT.
    acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    acceptor->bind(endpoint, ec);
    if (ec) return fmt::format("listen tcp {}: bind: {}", addr, LowerFirst(ec.message()));
    acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fmt::format("listen tcp {}: listen: {}", addr, LowerFirst(ec.message()));
    // Read back from the socket, so a port of 0 yields the port the system picked. A nonzero port
    // also marks the server as listening.
    port = acceptor->local_endpoint().port();
    return std::nullopt;
  }
};

DocServer::DocServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DocServer::~DocServer() = default;

// port stays 0 when Listen failed, because it is set only at the end of a successful Listen.
bool DocServer::listening() const { return impl_->port.load() != 0; }
std::uint16_t DocServer::port() const { return impl_->port.load(); }
std::size_t DocServer::connections() const { return impl_->shared.connections.load(); }

// Returns nullptr only when the root cannot be made absolute. A failed listen still returns a
// server, with no threads, that reports it is not listening.
std::unique_ptr<DocServer> StartDocServer(const config::Config& config, const Options& options) {
  std::error_code ec;
  const fs::path abs = fs::absolute(config.WikiRoot, ec);
  if (ec) {
    act::Log("文档服务: 获取绝对路径失败 {}: {}", config.WikiRoot, ec.message());
    return nullptr;
  }
  const std::string root = abs.lexically_normal().string();
  const std::uint16_t listen_port =
      options.port ? *options.port : static_cast<std::uint16_t>(config.DocServerPort);
  const std::string addr = options.host + ":" + std::to_string(listen_port);
  act::Log("文档服务启动于 {}，根目录: {}", addr, root);

  // A threads option of 0 means the hardware concurrency, but at least 2, since
  // hardware_concurrency may report 0.
  const unsigned n = options.threads != 0 ? options.threads : std::max(2u, std::thread::hardware_concurrency());
  auto impl = std::make_unique<DocServer::Impl>(n);
  impl->shared.options = options;
  Policy& policy = impl->shared.policy;
  // realpath makes the root comparable with the resolved request paths. If the root does not
  // exist, the normalized form is kept, and every lookup under it comes out missing.
  policy.root = RealPath(root);
  if (policy.root.empty()) policy.root = root;
  // A trailing "/" would break Under and the substr offsets in Resolve and Listing, so
  // "/srv/wiki/" becomes "/srv/wiki".
  if (policy.root.size() > 1 && policy.root.ends_with('/')) policy.root.pop_back();
  if (!config.Database.Path.empty()) {
    // weakly_canonical brings the path to the resolved form that Resolve compares against. The
    // database and the files with the companion suffixes beside it are refused. On error, nothing
    // is added.
    const std::string db = fs::weakly_canonical(config.Database.Path, ec).string();
    if (!ec) {
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) policy.refused_files.push_back(db + suffix);
    }
  }
  if (!config.HistoryDir.empty()) {
    const std::string history = fs::weakly_canonical(config.HistoryDir, ec).string();
    if (!ec) policy.refused_dirs.push_back(history);
  }

  if (auto failed = impl->Listen(options.host, listen_port, addr)) {
    act::Log("文档服务启动失败: {}", *failed);
    impl->acceptor.reset();
    return std::make_unique<DocServer>(std::move(impl));
  }
  // The retry timer must exist before the first accept can fail. Accept is queued before the
  // threads start running the io_contexts.
  impl->retry.emplace(*impl->ios[0]);
  impl->Accept();
  for (auto& io : impl->ios) {
    impl->threads.emplace_back([io = io.get()] { io->run(); });
  }
  return std::make_unique<DocServer>(std::move(impl));
}

}  // namespace docserver
