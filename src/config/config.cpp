/*
 * Loads the service's YAML configuration. The raw text is read, environment references are
 * expanded with shell-like rules, and the YAML is parsed and decoded field by field into a Config.
 * LoadConfig then fills defaults, resolves relative paths against the configuration file's
 * directory, checks a few values and creates the service's directories. Decoding helpers raise
 * failures, and Unreported turns them into results, so each public loader returns an error instead
 * of throwing. SeedFile writes the wiki root's starter files through a directory descriptor,
 * either replacing them or only creating them.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>
#include <type_traits>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "act/assert.h"
#include "act/fd.h"
#include "act/file.h"
#include "act/log.h"
#include "store/schema.h"
#include "yal/logging.h"
#include "yal/writer.h"

namespace config {
namespace fs = std::filesystem;

namespace {

// These characters form a one-character special variable after '$' or inside '${...}', such as $?
// or ${1}. A digit takes only itself, so "$12" names "1" and leaves "2" as text.
bool IsSpecialVar(char c) {
  return c == '*' || c == '#' || c == '$' || c == '@' || c == '!' || c == '?' || c == '-' || (c >= '0' && c <= '9');
}

// These are the characters allowed in a bare $NAME: ASCII letters, digits and underscore. Any byte
// of a multibyte character ends the name.
bool IsAlphaNum(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The name after a '$' and how many bytes it takes. An empty name with a
// width > 0 is bad syntax that is eaten; an empty name with width 0 leaves
// the dollar sign as it is.
std::pair<std::string_view, std::size_t> ShellName(std::string_view s) {
  // s is the text after the '$' and is never empty, because expandEnv only calls this with at
  // least one character left. Inside braces the name runs to the first '}', so "{A:-x}" yields
  // "A:-x" with width 6, and a default value cannot contain '}'.
  if (s[0] == '{') {
    if (s.size() > 2 && IsSpecialVar(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
    for (std::size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '}') {
        if (i == 1) return {{}, 2};  // "${}"
        return {s.substr(1, i - 1), i + 1};
      }
    }
    // Width 1 consumes only the '{', so "${abc" expands to "abc": the '$' and '{' are dropped and
    // the rest is copied as text.
    return {{}, 1};  // "${" without a closing brace
  }
  // Without braces, a special character is the whole name; for example, "$$" names "$".
  if (IsSpecialVar(s[0])) return {s.substr(0, 1), 1};
  std::size_t i = 0;
  while (i < s.size() && IsAlphaNum(s[i])) ++i;
  // A bare name is the longest run of IsAlphaNum characters; for example, "HOME/x" gives "HOME"
  // with width 4. When the first character is not one of these, width 0 tells expandEnv to keep
  // the '$'.
  return {s.substr(0, i), i};
}

// Looks up a name produced by ShellName in the process environment. Only the ":-" form is
// understood: the default is used when the variable is unset or empty, so "PORT:-80" gives "80"
// when PORT is unset. Without a default, an unset variable gives an empty string.
std::string EnvValue(std::string_view name) {
  std::string fallback;
  bool has_fallback = false;
  // The split happens at the first ":-". Any other punctuation in the name, as in "A-b", is passed
  // to getenv unchanged.
  if (auto pos = name.find(":-"); pos != std::string_view::npos) {
    fallback = std::string(name.substr(pos + 2));
    name = name.substr(0, pos);
    has_fallback = true;
  }
  const char* v = std::getenv(std::string(name).c_str());
  if (has_fallback && (v == nullptr || *v == '\0')) return fallback;
  return v == nullptr ? std::string() : std::string(v);
}

// Returns the whole file as bytes, or an empty string with ec set. Callers must test ec, because
// an empty file also returns an empty string.
std::string ReadFile(const std::string& path, std::error_code& ec) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ec = std::error_code(errno, std::generic_category());
    return {};
  }
  // A directory opens like a file but reads as nothing; it is no file.
  if (std::error_code dir_ec; fs::is_directory(path, dir_ec)) {
    ec = std::make_error_code(std::errc::is_a_directory);
    return {};
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  ec.clear();
  return ss.str();
}

// Decoding with key names in every error.
std::string Where(const YAML::Node& node, const std::string& key) {
  // A node that was not parsed from text, such as the empty mapping Section creates, has no mark,
  // so only the key is named. Marks count lines from 0, which is why the message adds 1.
  if (node.Mark().is_null()) return fmt::format("config key {}", key);
  return fmt::format("line {}: config key {}", node.Mark().line + 1, key);
}

// This always ends by raising. The message shows a scalar's quoted text or the node's kind, e.g.
// cannot use "abc" as an integer.
[[noreturn]] void TypeError(const YAML::Node& node, const std::string& key, std::string_view want) {
  std::string got = node.IsScalar() ? act::Quote(node.Scalar()) : node.IsMap() ? "a mapping" : "a sequence";
  act::Raisef("yaml: {}: cannot use {} as {}", Where(node, key), got, want);
}

// All the decoding helpers below follow one rule: an absent or null key leaves out untouched, so
// values set before Decode act as defaults. A wrong type raises with the dotted key in the
// message. Text accepts any scalar as it is, so a YAML number 42 becomes "42".
void Text(const YAML::Node& parent, const char* name, const std::string& key, std::string& out) {
  const YAML::Node n = parent[name];
  if (!n || n.IsNull()) return;
  if (!n.IsScalar()) TypeError(n, key, "text");
  out = n.Scalar();
}

void Integer(const YAML::Node& parent, const char* name, const std::string& key, std::int64_t& out) {
  const YAML::Node n = parent[name];
  if (!n || n.IsNull()) return;
  std::int64_t v = 0;
  if (!n.IsScalar() || !YAML::convert<std::int64_t>::decode(n, v)) TypeError(n, key, "an integer");
  out = v;
}

void Real(const YAML::Node& parent, const char* name, const std::string& key, double& out) {
  const YAML::Node n = parent[name];
  if (!n || n.IsNull()) return;
  double v = 0;
  if (!n.IsScalar() || !YAML::convert<double>::decode(n, v)) TypeError(n, key, "a number");
  out = v;
}

void Flag(const YAML::Node& parent, const char* name, const std::string& key, bool& out) {
  const YAML::Node n = parent[name];
  if (!n || n.IsNull()) return;
  bool v = false;
  // YAML's boolean spellings are accepted, such as true, yes or on; any other scalar is a type
  // error.
  if (!n.IsScalar() || !YAML::convert<bool>::decode(n, v)) TypeError(n, key, "a boolean");
  out = v;
}

void SmallInt(const YAML::Node& parent, const char* name, const std::string& key, std::uint8_t& out) {
  // Starting from the current value keeps it when the key is absent. Reading into 64 bits lets 300
  // or -1 reach the range check instead of wrapping, so trace: 300 raises rather than becoming 44.
  std::int64_t v = out;
  Integer(parent, name, key, v);
  // parent[name] is looked up again only to locate the error. When the key is absent, v still
  // holds out, which is already in range.
  if (v < 0 || v > 255) TypeError(parent[name], key, "a small integer (0 to 255)");
  out = static_cast<std::uint8_t>(v);
}

// An absent or null section becomes an empty mapping, so every lookup in it finds nothing and the
// fields keep their defaults. A scalar or list in its place raises.
YAML::Node Section(const YAML::Node& root, const char* name) {
  const YAML::Node n = root[name];
  if (!n || n.IsNull()) return YAML::Node(YAML::NodeType::Map);
  if (!n.IsMap()) TypeError(n, name, "a mapping");
  return n;
}

// An empty or null document decodes to nothing. Keys that are not read here are ignored without
// any warning.
void Decode(const YAML::Node& root, Config& c) {
  if (!root || root.IsNull()) return;
  if (!root.IsMap()) TypeError(root, "(document)", "a mapping");

  const YAML::Node openai = Section(root, "openai");
  Text(openai, "api_key", "openai.api_key", c.OpenAI.APIKey);
  Text(openai, "base_url", "openai.base_url", c.OpenAI.BaseURL);
  Text(openai, "model", "openai.model", c.OpenAI.Model);

  const YAML::Node hub = Section(root, "tidewell");
  Text(hub, "ws_url", "tidewell.ws_url", c.Tidewell.WsURL);
  Text(hub, "api_key", "tidewell.api_key", c.Tidewell.APIKey);
  Text(hub, "channel", "tidewell.channel", c.Tidewell.Channel);
  Text(hub, "username", "tidewell.username", c.Tidewell.Username);

  Text(Section(root, "database"), "path", "database.path", c.Database.Path);

  const YAML::Node logging = Section(root, "logging");
  Text(logging, "path", "logging.path", c.Logging.path);
  Integer(logging, "split", "logging.split", c.Logging.split);
  Integer(logging, "keep", "logging.keep", c.Logging.keep);
  Flag(logging, "debug", "logging.debug", c.Logging.debug);
  SmallInt(logging, "trace", "logging.trace", c.Logging.trace);

  Text(root, "wiki_root", "wiki_root", c.WikiRoot);
  Text(root, "document_scan_dir", "document_scan_dir", c.DocumentScanDir);
  Integer(root, "document_scan_interval", "document_scan_interval", c.DocumentScanInterval);

  // A present git_repos replaces the whole list rather than merging into it. Each error key
  // carries the entry's index, as in git_repos[2].url. A null entry still adds a repository with
  // empty fields, and LoadConfig later gives it the default branch and interval.
  if (const YAML::Node repos = root["git_repos"]; repos && !repos.IsNull()) {
    if (!repos.IsSequence()) TypeError(repos, "git_repos", "a list");
    c.GitRepos.clear();
    for (std::size_t i = 0; i < repos.size(); ++i) {
      const YAML::Node entry = repos[i];
      const std::string key = fmt::format("git_repos[{}]", i);
      GitRepoConfig repo;
      if (!entry.IsNull()) {
        if (!entry.IsMap()) TypeError(entry, key, "a mapping");
        Text(entry, "url", key + ".url", repo.URL);
        Text(entry, "branch", key + ".branch", repo.Branch);
        Integer(entry, "pull_interval", key + ".pull_interval", repo.PullInterval);
      }
      c.GitRepos.push_back(std::move(repo));
    }
  }

  Text(root, "lib_dir", "lib_dir", c.LibDir);
  Text(root, "system_prompt", "system_prompt", c.SystemPrompt);
  Text(root, "system_prompt_file", "system_prompt_file", c.SystemPromptFile);
  Text(root, "knowledge_prompt", "knowledge_prompt", c.KnowledgePrompt);
  Text(root, "knowledge_prompt_file", "knowledge_prompt_file", c.KnowledgePromptFile);
  Text(root, "history_dir", "history_dir", c.HistoryDir);
  Integer(root, "doc_server_port", "doc_server_port", c.DocServerPort);
  Text(root, "doc_server_base_url", "doc_server_base_url", c.DocServerBaseURL);

  const YAML::Node emb = Section(root, "embedding");
  Text(emb, "model", "embedding.model", c.Embedding.Model);
  Integer(emb, "dimensions", "embedding.dimensions", c.Embedding.Dimensions);
  Real(emb, "score_weight", "embedding.score_weight", c.Embedding.ScoreWeight);

  Text(Section(root, "sandbox"), "network", "sandbox.network", c.Sandbox.Network);

  Integer(root, "knowledge_poll_ms", "knowledge_poll_ms", c.KnowledgePollMillis);

  const YAML::Node web = Section(root, "web");
  Text(web, "listen", "web.listen", c.Web.Listen);
  Flag(web, "hub", "web.hub", c.Web.Hub);
  Text(web, "key", "web.key", c.Web.Key);
}

// Creates dir with all parents, rwxr-xr-x (less what the umask takes away):
// with a permissive umask, rwxrwxrwx would leave them writable for everyone.
std::error_code MakeDirs(const std::string& dir) {
  if (int err = act::MakeDirsErrno(dir, 0755); err != 0) return {err, std::generic_category()};
  return {};
}

// Outcome of seeding one file.
enum class Seeded { kWritten, kKept, kLink };

// A seeded file is written through the directory's descriptor and never
// through a link: the wiki root is writable by the agent's tools and its
// sandbox, so a link planted there must not make start-up write or chmod a
// file elsewhere.
// Replaces (or, with `only_when_missing`, creates) `name` in `dir`, mode
// rw-r--r--: a fresh temporary file (O_EXCL | O_NOFOLLOW) renamed onto the
// name. A link under the name is left in place.
act::Result<Seeded> SeedFile(const fs::path& dir, const std::string& name, std::string_view content,
                             bool only_when_missing) {
  const std::string shown = (dir / name).string();
  // Every later lookup is relative to this descriptor, so the directory path is resolved only once
  // and each name below is looked up inside that directory.
  act::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return act::Fail(act::Error(fmt::format("open {}: {}", dir.string(), std::strerror(errno))));
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW reports on a link itself, not on its target. A missing name (ENOENT) goes
  // on to be created.
  if (::fstatat(d.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return Seeded::kLink;
    if (only_when_missing) return Seeded::kKept;
  } else if (errno != ENOENT) {
    return act::Fail(act::Error(fmt::format("stat {}: {}", shown, std::strerror(errno))));
  }
  // The temporary file sits next to the target, so the later rename or link stays within one
  // directory; for example, "index.md" uses ".index.md.tmp". A leftover from an earlier failed run
  // is removed first, because O_EXCL would otherwise refuse to create it.
  const std::string tmp = "." + name + ".tmp";
  if (::unlinkat(d.get(), tmp.c_str(), 0) != 0 && errno != ENOENT) {
    return act::Fail(act::Error(fmt::format("remove {}: {}", (dir / tmp).string(), std::strerror(errno))));
  }
  act::UniqueFd fd(::openat(d.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return act::Fail(act::Error(fmt::format("open {}: {}", (dir / tmp).string(), std::strerror(errno))));
  act::Status written;
  if (int err = act::WriteAll(fd.get(), content); err != 0) {
    written = act::Fail(act::Error(fmt::format("write {}: {}", shown, std::strerror(err))));
  } else if (::fchmod(fd.get(), 0644) != 0) {
    written = act::Fail(act::Error(fmt::format("chmod {}: {}", shown, std::strerror(errno))));
  }
  // The file is closed before it is linked or renamed. After a failed write or chmod, the partial
  // temporary file is removed and the first error is returned.
  fd.reset();
  if (!written) {
    ::unlinkat(d.get(), tmp.c_str(), 0);
    return act::Fail(written.error());
  }
  if (only_when_missing) {
    // Made only when still missing: a link name is taken, never followed.
    const int rc = ::linkat(d.get(), tmp.c_str(), d.get(), name.c_str(), 0);
    // errno is saved before the unlink below can overwrite it. linkat never replaces an existing
    // name, so EEXIST means the file appeared after the stat check, and it is kept.
    const int err = errno;
    ::unlinkat(d.get(), tmp.c_str(), 0);
    if (rc != 0 && err == EEXIST) return Seeded::kKept;
    if (rc != 0) return act::Fail(act::Error(fmt::format("create {}: {}", shown, std::strerror(err))));
    return Seeded::kWritten;
  }
  // renameat replaces an existing regular file in one step, so readers see either the old content
  // or the new content in full.
  if (::renameat(d.get(), tmp.c_str(), d.get(), name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(d.get(), tmp.c_str(), 0);
    return act::Fail(act::Error(fmt::format("rename {}: {}", shown, std::strerror(err))));
  }
  return Seeded::kWritten;
}

// Looks for a prompt in a fixed order: the configured file, then the inline text, then name in the
// working directory, then name in its cfg subdirectory. A configured file that cannot be read is
// not an error by itself; the search moves on to the next source. For example, with neither key
// set and workDir /srv, it tries /srv/system_prompt.txt and then /srv/cfg/system_prompt.txt.
act::Result<std::string> LoadPrompt(const std::string& file, const std::string& inline_text, const std::string& work_dir,
                                    std::string_view name, std::string_view what) {
  std::error_code ec;
  if (!file.empty()) {
    std::string content = ReadFile(file, ec);
    if (!ec) return content;
  }
  if (!inline_text.empty()) return inline_text;
  // LoadConfig always sets workDir; the current directory is used only when workDir is empty.
  const fs::path base = work_dir.empty() ? fs::current_path(ec) : fs::path(work_dir);
  for (const fs::path& candidate : {base / name, base / "cfg" / name}) {
    std::string content = ReadFile(candidate.string(), ec);
    if (!ec) return content;
  }
  // what fills in the key names, so the system prompt's error mentions system_prompt and
  // system_prompt_file.
  return act::Fail(act::Error(fmt::format("{} prompt not found - please configure {}_prompt or {}_prompt_file", what,
                                          what, what)));
}

// Runs the body of a loader whose failures are its caller's to report: the
// command's boundary reports a failed load once, so a raised failure becomes
// the result here without a report of its own.
template <class F>
auto Unreported(F&& body) -> act::Result<std::invoke_result_t<F>> {
  // A void body yields an empty success; otherwise the body's value becomes the result. An
  // act::Failure keeps its error as raised, while any other std::exception keeps only its message.
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      body();
      return {};
    } else {
      return body();
    }
  } catch (const act::Failure& f) {
    return act::Fail(f.error());
  } catch (const std::exception& e) {
    return act::Fail(act::Error(e.what()));
  }
}

}  // namespace

// Copies the text in slices: i marks the start of text not yet copied, and j scans for each '$'.
std::string expandEnv(std::string_view s) {
  if (s.find("${") == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  for (std::size_t j = 0; j < s.size(); ++j) {
    // A '$' as the last character is left for the final append, so "cost 5$" keeps its dollar
    // sign. This check is also what keeps ShellName from ever receiving empty input.
    if (s[j] != '$' || j + 1 >= s.size()) continue;
    out.append(s.substr(i, j - i));
    auto [name, width] = ShellName(s.substr(j + 1));
    if (name.empty() && width > 0) {
      // bad syntax: eaten
    } else if (name.empty()) {
      out += '$';
    } else {
      out += EnvValue(name);
    }
    // For example, "a${HOME}b" finds '$' at j=1 and copies "a". It reads HOME with width 6, moves
    // j to 7 (the '}') and i to 8, and the final append adds "b". With width 0, the character
    // after the '$' is left to be copied as text.
    j += width;
    i = j + 1;
  }
  out.append(s.substr(std::min(i, s.size())));
  return out;
}

// Splits at the last colon, so "[::1]:8080" gives host "::1" and port 8080. An unbracketed
// "::1:80" also splits at its last colon. The port must be all digits and at most 65535, so an
// empty port is rejected. The host must be "localhost" or an IP literal; an empty host fails
// make_address.
act::Result<ListenAddress> ParseListen(std::string_view listen) {
  auto bad = [&](std::string_view why) {
    return act::Fail(act::Error(fmt::format("web.listen {}: {}", act::Quote(std::string(listen)), why)));
  };
  std::size_t colon = listen.rfind(':');
  if (colon == std::string_view::npos) return bad("want host:port");
  ListenAddress out;
  std::string_view host = listen.substr(0, colon);
  std::string_view port = listen.substr(colon + 1);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return bad("bad port");
  out.port = static_cast<std::uint16_t>(value);
  out.host = std::string(host);
  // localhost is counted as loopback without being resolved.
  if (out.host == "localhost") {
    out.loopback = true;
    return out;
  }
  boost::system::error_code bec;
  const auto address = boost::asio::ip::make_address(out.host, bec);
  if (bec) return bad("the host must be an IP address or localhost");
  out.loopback = address.is_loopback();
  return out;
}

std::string Config::absPath(const std::string& path) const {
  // Empty and absolute paths come back unchanged, so an unset optional path stays empty and
  // callers can still test for it.
  if (path.empty() || path.front() == '/') return path;
  // Relative paths are joined to the configuration file's directory. With file
  // /etc/app/config.yaml, "kb/" and "./kb" both become /etc/app/kb, and "." becomes /etc/app.
  std::string out = (fs::path(file).parent_path() / path).lexically_normal().string();
  // A cleaned path has no trailing slash ("kb/" and "kb" name the same
  // directory, and "." is the file's directory itself).
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// A read failure returns before any parsing. A missing file carries the kNotExist code, so a
// caller can tell it apart from other open errors.
act::Status LoadConfigFromFile(const std::string& path, Config& target) {
  std::error_code ec;
  std::string text = ReadFile(path, ec);
  if (ec) {
    std::string code = ec == std::errc::no_such_file_or_directory ? std::string(act::kNotExist) : std::string();
    return act::Fail(act::Error(fmt::format("open {}: {}", path, ec.message()), std::move(code)));
  }
  return Unreported([&] {
    YAML::Node root;
    try {
      // Expansion runs on the raw text before parsing, so references are replaced anywhere in the
      // file, including keys and comments. Parse errors are raised again with a yaml: prefix and
      // become the result through Unreported.
      root = YAML::Load(expandEnv(text));
    } catch (const YAML::Exception& e) {
      act::Raisef("yaml: {}", e.what());
    }
    // Decode writes into target one field at a time, so a type error part way through leaves the
    // earlier fields already set.
    Decode(root, target);
  });
}

// The default file name is looked up in workDir, not next to the configuration file.
act::Result<std::string> loadSystemPrompt(const Config& c) {
  return LoadPrompt(c.SystemPromptFile, c.SystemPrompt, c.workDir, "system_prompt.txt", "system");
}

// Uses the same lookup as the system prompt, with its own keys and file name. LoadConfig does not
// load this prompt.
act::Result<std::string> loadKnowledgePrompt(const Config& c) {
  return LoadPrompt(c.KnowledgePromptFile, c.KnowledgePrompt, c.workDir, "knowledge_prompt.txt", "knowledge");
}

// db_schema.md is rewritten on every call so it follows the embedded reference. index.md and
// log.md are created only when missing, so any edits to them are kept. Only a failure to write the
// schema file is returned; starter files that fail are logged, and the result is still success.
act::Status seedSchemaFile(const fs::path& root) {
  const std::string_view reference = store::EmbeddedSchemaReference();
  if (reference.empty()) {
    return act::Fail(act::Errorf("failed to read embedded db_schema.md: {}", act::Error("empty")));
  }
  const fs::path schema_file = root / "db_schema.md";
  auto schema = SeedFile(root, "db_schema.md", reference, false);
  if (!schema) {
    return act::Fail(act::Errorf("failed to write db_schema.md to {}: {}", schema_file.string(), schema.error()));
  }
  // A link is reported and left alone, not written through.
  if (*schema == Seeded::kLink) {
    act::Log("Warning: {} is a symbolic link; left in place, not rewritten", schema_file.string());
  } else {
    act::Log("Schema file seeded to: {}", schema_file.string());
  }
  const std::pair<const char*, const char*> starters[] = {{"index.md", "# Wiki 目录索引\n\n"},
                                                          {"log.md", "# 变更日志\n\n"}};
  for (const auto& [name, content] : starters) {
    auto made = SeedFile(root, name, content, true);
    if (!made) {
      act::Log("Warning: failed to create {}: {}", name, made.error());
    } else if (*made == Seeded::kWritten) {
      act::Log("Created {}", name);
    } else if (*made == Seeded::kLink) {
      act::Log("Warning: {} is a symbolic link; left in place", (root / name).string());
    }
  }
  return {};
}

// Order matters here. Fields set before LoadConfigFromFile are defaults the file may override.
// Logging is switched after decoding, because the log settings come from the file. Defaults are
// filled before paths are resolved, so a default relative path such as the wiki root also resolves
// against the configuration file's directory.
act::Result<Config> LoadConfig(const std::string& path) {
  return Unreported([&]() -> Config {
    Config c;
    c.Logging.path = "logs";
    std::error_code ec;
    // The working directory is captured before serve can change it; LoadPrompt looks up default
    // prompt files here.
    c.workDir = fs::current_path(ec).string();
    const fs::path abs = fs::absolute(path, ec);
    if (ec) act::Raise(act::Error(fmt::format("abs {}: {}", path, ec.message())));
    // The normalized absolute path anchors absPath, so relative entries do not depend on where the
    // process was started.
    c.file = abs.lexically_normal().string();
    act::Assert(LoadConfigFromFile(c.file, c));

    // Logging moves to the rotating writer only now, after the file has supplied its log settings.
    // The log path resolves against the configuration file's directory.
    c.Logging.path = c.absPath(c.Logging.path);
    (void)yal::InitLogging(c.Logging);
    act::SetLogWriter(yal::NewWriter());

    // Empty strings count as unset, so an explicit empty value in the file gets the same default
    // as a missing key.
    if (c.OpenAI.BaseURL.empty()) c.OpenAI.BaseURL = kDefaultBaseURL;
    if (c.OpenAI.Model.empty()) c.OpenAI.Model = kDefaultModel;
    if (c.Tidewell.WsURL.empty()) c.Tidewell.WsURL = kDefaultWsURL;
    if (c.Tidewell.Channel.empty()) c.Tidewell.Channel = kDefaultChannel;
    if (c.Tidewell.Username.empty()) c.Tidewell.Username = kDefaultUsername;
    if (c.WikiRoot.empty()) c.WikiRoot = kDefaultWikiRoot;

    c.WikiRoot = c.absPath(c.WikiRoot);
    act::Log("Wiki root: {}", c.WikiRoot);
    // An unset history directory stays empty, because absPath keeps empty paths; directory
    // creation below is then skipped.
    c.HistoryDir = c.absPath(c.HistoryDir);
    act::Log("History dir: {}", c.HistoryDir);
    c.DocumentScanDir = c.absPath(c.DocumentScanDir);
    // Zero means unset for the intervals and the port, so an explicit 0 in the file also takes the
    // default, e.g. 300 seconds for the scan interval.
    if (c.DocumentScanInterval == 0) c.DocumentScanInterval = kDefaultScanInterval;
    act::Log("Document scan dir: {}, interval: {} seconds", c.DocumentScanDir, c.DocumentScanInterval);
    for (std::size_t i = 0; i < c.GitRepos.size(); ++i) {
      GitRepoConfig& repo = c.GitRepos[i];
      // Each repository gets its own defaults: an empty branch becomes main, and a zero pull
      // interval becomes 300 seconds.
      if (repo.Branch.empty()) repo.Branch = kDefaultBranch;
      if (repo.PullInterval == 0) repo.PullInterval = kDefaultPullInterval;
      act::Log("Git repo[{}]: {}, branch: {}, pull interval: {} seconds", i, repo.URL, repo.Branch, repo.PullInterval);
    }
    if (c.DocServerPort == 0) c.DocServerPort = kDefaultDocServerPort;
    // The default base URL is built from the final port, so the default port gives a localhost
    // address on 8080 over http.
    if (c.DocServerBaseURL.empty()) c.DocServerBaseURL = fmt::format("http://localhost:{}", c.DocServerPort);
    act::Log("Doc server: port={} base_url={}", c.DocServerPort, c.DocServerBaseURL);
    if (!c.Embedding.Model.empty()) {
      // The score weight default applies only when an embedding model is set; without a model, the
      // weight stays as decoded.
      if (c.Embedding.ScoreWeight == 0) c.Embedding.ScoreWeight = kDefaultScoreWeight;
      // Dimensions of 0 or less are logged as the model's native size.
      std::string dims = c.Embedding.Dimensions > 0 ? std::to_string(c.Embedding.Dimensions) : "native(模型原生维度)";
      act::Log("Embedding config: model={} dimensions={} score_weight={:.2f}", c.Embedding.Model, dims,
               c.Embedding.ScoreWeight);
    } else {
      act::Log("Embedding not configured, vector search disabled");
    }

    // An empty value means the isolated default; any value other than none or host stops the load.
    if (c.Sandbox.Network.empty()) c.Sandbox.Network = "none";
    if (c.Sandbox.Network != "none" && c.Sandbox.Network != "host") {
      act::Raisef("sandbox.network: unknown value {} (none or host)", act::Quote(c.Sandbox.Network));
    }
    if (c.Sandbox.HostNetwork()) act::Log("Sandbox network: host (sandboxed commands reach every network the host reaches)");

    if (!c.Web.Listen.empty()) {
      // Ensure raises a parse error, so a malformed listen address fails the whole load. A key is
      // required only when the address is not loopback.
      const ListenAddress listen = act::Ensure(ParseListen(c.Web.Listen));
      if (!listen.loopback && c.Web.Key.empty()) {
        act::Raisef("web.key is required when web.listen ({}) is not a loopback address", c.Web.Listen);
      }
      act::Log("Web server: listen={} hub={} key={}", c.Web.Listen, c.Web.Hub, c.Web.Key.empty() ? "none" : "set");
    }

    // lib_dir has no default: absPath keeps an empty value empty, which then fails here.
    c.LibDir = c.absPath(c.LibDir);
    if (c.LibDir.empty()) act::Raise(act::Error("未配置lib_dir"));
    act::Log("Project root: {}", c.LibDir);

    // Without a path SQLite would open a temporary database that vanishes at
    // exit; keep the index in the wiki root, where the agent's SQL tools reach it.
    if (c.Database.Path.empty()) c.Database.Path = (fs::path(c.WikiRoot) / kDefaultDatabaseFile).string();
    // The default path is built from the wiki root, which is already absolute, so this call
    // changes only a relative path taken from the file.
    c.Database.Path = c.absPath(c.Database.Path);

    // Failures to create history directories are only warnings. The knowledge-agent subdirectory
    // is still attempted when the parent fails, because MakeDirs creates missing parents.
    if (!c.HistoryDir.empty()) {
      if (auto e = MakeDirs(c.HistoryDir)) {
        act::Log("Warning: failed to create history directory {}: {}", c.HistoryDir, e.message());
      }
      const std::string sub = (fs::path(c.HistoryDir) / "knowledge-agent").string();
      if (auto e = MakeDirs(sub)) act::Log("Warning: failed to create history subdirectory {}: {}", sub, e.message());
    }
    // A wiki root that cannot be created ends the process with status 1, and so does the database
    // directory below. No error result reaches the caller in that case.
    if (auto e = MakeDirs(c.WikiRoot)) {
      act::Log("Failed to create wiki directory {}: {}", c.WikiRoot, e.message());
      std::exit(1);
    }
    act::Log("Wiki directory ensured: {}", c.WikiRoot);
    // Seeding failures are logged and loading continues.
    if (auto st = seedSchemaFile(c.WikiRoot); !st) act::Log("Warning: failed to seed schema file: {}", st.error());

    const std::string db_dir = fs::path(c.Database.Path).parent_path().string();
    // The parent of a bare file name is empty, so "." is created instead.
    if (auto e = MakeDirs(db_dir.empty() ? "." : db_dir)) {
      act::Log("Failed to create database directory {}: {}", db_dir, e.message());
      std::exit(1);
    }

    // Configured prompt paths resolve against the configuration file's directory, while LoadPrompt
    // looks up its default names in workDir.
    if (!c.SystemPromptFile.empty()) c.SystemPromptFile = c.absPath(c.SystemPromptFile);
    if (!c.KnowledgePromptFile.empty()) c.KnowledgePromptFile = c.absPath(c.KnowledgePromptFile);
    // The loaded text replaces the inline value, so SystemPrompt then holds the prompt actually
    // used. A missing prompt raises and fails the load.
    c.SystemPrompt = act::Ensure(loadSystemPrompt(c));
    return c;
  });
}

}  // namespace config
