#include "agentic/sandbox_tool.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "act/file.h"
#include "act/gofmt.h"
#include "act/utf8.h"
#include "pathguard/pathguard.h"
#include "sandbox/run.h"

namespace agentic::sandboxtool {
namespace {

// Keeps the first and the last `keep` bytes of a stream and whether a NUL
// byte went by, so a command's output cannot grow the service's memory
// without bound while Truncate still sees what it needs.
class BoundedBuffer : public sandbox::Writer {
 public:
  explicit BoundedBuffer(std::size_t keep) : keep_(keep) {}

  void Write(std::string_view bytes) override {
    if (bytes.find('\0') != std::string_view::npos) nul_ = true;
    if (head_.size() < keep_) {
      std::size_t take = std::min(keep_ - head_.size(), bytes.size());
      head_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
    }
    if (bytes.empty()) return;
    tail_.append(bytes);
    if (tail_.size() > 2 * keep_) tail_.erase(0, tail_.size() - keep_);
  }

  // The output, or its head and tail when the middle was dropped.
  std::string Condensed() const {
    std::string tail = tail_.size() > keep_ ? tail_.substr(tail_.size() - keep_) : tail_;
    return head_ + tail;
  }
  bool SawNul() const { return nul_; }

 private:
  std::size_t keep_;
  std::string head_;
  std::string tail_;
  bool nul_ = false;
};

}  // namespace

std::string ExecResult::ToJSON() const {
  nlohmann::ordered_json j;
  j["output"] = Output;
  j["exit_code"] = ExitCode;
  j["truncated"] = Truncated;
  return act::DumpJSON(j);
}

std::pair<std::string, bool> Truncate(std::string_view output, std::size_t limit) {
  static const std::string kBinary = "[binary content]";
  if (output.find('\0') != std::string_view::npos) return {kBinary, true};
  const std::size_t probe = std::min(output.size(), kBinaryProbe);
  int invalid = 0;
  for (std::size_t i = 0; i < probe;) {
    std::size_t n = 0;
    if (act::DecodeRune(output, i, n) == act::kRuneError && n == 1 && ++invalid >= 4) return {kBinary, true};
    i += n;
  }
  limit = std::max(limit, kBinaryProbe);
  if (output.size() <= limit) return {std::string(output), false};
  const std::size_t h = (limit - kTruncatedMarker.size()) / 2;
  std::string out;
  out.reserve(2 * h + kTruncatedMarker.size());
  out.append(output.substr(0, h));
  out.append(kTruncatedMarker);
  out.append(output.substr(output.size() - h));
  return {std::move(out), true};
}

act::Result<ExecResult> ParseExecResult(const act::Status& run, std::string_view output, std::size_t limit) {
  ExecResult r;
  if (!run) {
    auto code = sandbox::ExitCodeOf(run.error());
    if (!code) return act::Fail(run.error());
    r.ExitCode = *code;
  }
  std::tie(r.Output, r.Truncated) = Truncate(output, limit);
  return r;
}

openai::tool::Tool New(sandbox::Config config) {
  namespace tool = openai::tool;
  auto shared = std::make_shared<const sandbox::Config>(std::move(config));
  return tool::New("sandbox",
                   "在隔离的沙箱环境中执行命令。沙箱配置由agent预先定义，提供安全的执行环境。输出内容最多32KB，"
                   "如需处理大量数据请在命令中自行重定向到文件。")
      .Params(tool::String("command").Desc("要执行的命令字符串").Required())
      .Func([shared](std::stop_token stop, const nlohmann::json& args) -> act::Result<std::string> {
        sandbox::Config run_config = *shared;
        auto buffer = std::make_shared<BoundedBuffer>(kOutputLimit);
        run_config.Stdin = -1;
        run_config.Stdout = buffer;
        run_config.Stderr = buffer;
        const auto start = std::chrono::steady_clock::now();
        act::Status run = sandbox::RunContext(sandbox::Context{stop, std::nullopt}, run_config,
                                              tool::arg::String(args, "command"));
        // A run cut off by the time bound is the call's failure, not an
        // ordinary signal ending: the agent must know the command never ended.
        if (!run && shared->Timeout > 0 && !stop.stop_requested() &&
            std::chrono::steady_clock::now() - start >= std::chrono::seconds(shared->Timeout)) {
          return act::Fail(act::Errorf("command timed out after {} seconds", shared->Timeout));
        }
        auto result = ParseExecResult(run, buffer->Condensed(), kOutputLimit);
        if (!result) return act::Fail(act::Errorf("sandbox execution failed: {}", result.error()));
        if (buffer->SawNul()) {
          result->Output = "[binary content]";
          result->Truncated = true;
        }
        return result->ToJSON();
      });
}

sandbox::Config newSandboxConfig(const std::string& wikiRoot, const ServiceOptions& options) {
  (void)pathguard::Init({wikiRoot});
  // The sources and the git clones: a hook or a git setting planted there
  // would run on the host at the next scan.
  const std::string raw = (std::filesystem::path(wikiRoot) / "raw").lexically_normal().string();
  (void)act::MakeDirs(raw);  // made as the scanners make it; not fatal here
  (void)pathguard::AddReadOnly({raw});
  sandbox::Config c;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && pw.pw_dir) {
    c.HomeDir = pw.pw_dir;
  }
  c.RoxPaths = {"/usr", "/bin", "/lib", "/lib64"};
  c.RwPaths = {"/dev/null", "/dev/zero", "/dev/random", "/dev/urandom"};
  c.Environ = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin"};
  for (const std::string& root : pathguard::List()) c.RwxPaths.insert(root);
  c.RoPaths.insert(raw + "/");
  for (const char* path : {"/etc/hosts", "/etc/localtime", "/etc/nsswitch.conf", "/etc/passwd", "/etc/resolv.conf",
                           "/etc/ssl/certs", "/etc/ssl/openssl.cnf"}) {
    c.Mounts.push_back(sandbox::Mount{path, path, false, false});
  }
  c.Network.Bypass = options.hostNetwork;
  c.Timeout = options.timeout;
  return c;
}

}  // namespace agentic::sandboxtool
