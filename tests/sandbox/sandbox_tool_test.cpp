// The `sandbox` tool: result shaping, and whole calls through real sandbox
// children (this test program re-executed).
#include <filesystem>
#include <string>

#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agentic/sandbox_tool.h"
#include "fakes/temp_dir.h"
#include "namespaces.h"
#include "pathguard/pathguard.h"
#include "sandbox/run.h"

namespace {

namespace st = agentic::sandboxtool;

TEST(Truncate, ShapesOutput) {
  const std::string big(70000, 'a');
  std::string head_tail = std::string(32754, 'a') + std::string(st::kTruncatedMarker) + std::string(32754, 'a');
  std::string with_nul(60000, 'x');
  // A NUL far past the first 1024 bytes still marks the whole input as binary. Invalid UTF-8
  // bytes, by contrast, are only counted inside that first stretch.
  with_nul[59000] = '\0';
  // Three invalid bytes in the first 1024 are tolerated and the input comes back unchanged; a
  // fourth tips it to "[binary content]".
  const std::string bad3 = "ok\xff\xfe\xfd" + std::string(2000, 'b');
  const std::string bad4 = "ok\xff\xfe\xfd\xfc" + std::string(2000, 'b');
  // Invalid bytes after the first 1024 do not count.
  const std::string bad_late = std::string(1100, 'c') + "\xff\xff\xff\xff\xff";
  // A character straddling byte 1024 is read whole.
  const std::string straddle = std::string(1023, 'd') + "\xe4\xb8\xad" + "\xff\xff\xff";
  struct Case {
    std::string name, input;
    std::size_t limit;
    std::string want;
    bool truncated;
  };
  // Binary results report truncated as true. A limit below 1024 is raised to 1024: 1024 bytes pass
  // whole, while 1025 bytes keep (1024 − 28) / 2 = 498 on each side of the marker.
  const Case cases[] = {
      {"short", "hello\n", 65536, "hello\n", false},
      {"empty", "", 65536, "", false},
      {"long", big, 65536, head_tail, true},
      {"nul", with_nul, 65536, "[binary content]", true},
      {"three invalid", bad3, 65536, bad3, false},
      {"four invalid", bad4, 65536, "[binary content]", true},
      {"late invalid", bad_late, 65536, bad_late, false},
      {"straddle", straddle, 65536, straddle, false},
      {"limit raised to 1024", std::string(1024, 'e'), 10, std::string(1024, 'e'), false},
      {"small limit", std::string(1025, 'e'), 10, std::string(498, 'e') + std::string(st::kTruncatedMarker) +
                                                      std::string(498, 'e'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [out, truncated] = st::Truncate(c.input, c.limit);
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(truncated, c.truncated);
  }
  // Truncated output fills the limit exactly, marker included. In the "long" case 32754 + marker +
  // 32754 equals 65536, so the marker is 28 bytes and (65536 − 28) / 2 = 32754 bytes survive at
  // each end.
  EXPECT_EQ(st::Truncate(big, 65536).first.size(), 65536u);
}

// An empty run error means exit code 0. An error coded "exit:N" becomes a result with ExitCode N
// and the captured output. Any other error passes through as the call's error, with its text
// unchanged.
TEST(ParseExecResult, MapsRunErrors) {
  auto ok = st::ParseExecResult({}, "out", 65536);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->ExitCode, 0);
  auto exit3 = st::ParseExecResult(act::Fail(act::Error("exit status 3", "exit:3")), "x", 65536);
  ASSERT_TRUE(exit3);
  EXPECT_EQ(exit3->ExitCode, 3);
  // The JSON fields come out in the order output, exit_code, truncated.
  EXPECT_EQ(exit3->ToJSON(), R"({"output":"x","exit_code":3,"truncated":false})");
  auto other = st::ParseExecResult(act::Fail(act::Error("start sandbox child: nope")), "", 65536);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "start sandbox child: nope");
}

TEST(SandboxConfig, ServiceConfigFillsTheGuard) {
  fakes::TempDir tmp;
  std::string root = tmp.path().string();
  // newSandboxConfig registers the root, with a trailing slash, in the process-wide path guard. It
  // also creates raw/ and marks it read-only there, so each test must undo that with
  // ClearReadOnly.
  sandbox::Config c = st::newSandboxConfig(root);
  EXPECT_EQ(pathguard::List(), std::vector<std::string>{root + "/"});
  std::string json = sandbox::ToJSON(c);
  auto j = nlohmann::ordered_json::parse(json);
  EXPECT_EQ(j["rox_paths"], nlohmann::ordered_json::parse(R"(["/bin","/lib","/lib64","/usr"])"));
  EXPECT_EQ(j["rw_paths"], nlohmann::ordered_json::parse(R"(["/dev/null","/dev/random","/dev/urandom","/dev/zero"])"));
  EXPECT_EQ(j["rwx_paths"], nlohmann::ordered_json::array({root + "/"}));
  EXPECT_EQ(j["environ"], nlohmann::ordered_json::array({"PATH=/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin"}));
  // There are seven bind mounts; the first is /etc/hosts, read-only and not executable.
  EXPECT_EQ(j["mounts"].size(), 7u);
  EXPECT_EQ(j["mounts"][0].dump(), R"({"src":"/etc/hosts","dst":"/etc/hosts","write":false,"exec":false})");
  EXPECT_EQ(j["ro_paths"], nlohmann::ordered_json::array({root + "/raw/"}));
  // By default there is no network bypass, outbound traffic is not allowed, and the timeout is
  // 600.
  EXPECT_EQ(j["network"].dump(), R"({"Bypass":false,"Outbound":{"Allow":false,"Block":null},"Inbound":{"Bind":"","Ports":null}})");
  EXPECT_EQ(j["shell"], nullptr);
  EXPECT_EQ(j["timeout"], 600);
  EXPECT_TRUE(std::filesystem::is_directory(root + "/raw"));
  // The file tools may read raw/ but not write it.
  EXPECT_TRUE(pathguard::Check(root + "/raw/x.md"));
  EXPECT_FALSE(pathguard::CheckWritable(root + "/raw/x.md"));
  EXPECT_TRUE(pathguard::CheckWritable(root + "/page.md"));
  // Each newSandboxConfig call adds the read-only entry again, hence a clear after each call.
  pathguard::ClearReadOnly();

  // The options struct turns on host networking, seen as Network.Bypass, and sets the time bound
  // in seconds.
  sandbox::Config host = st::newSandboxConfig(root, {.hostNetwork = true, .timeout = 5});
  EXPECT_TRUE(host.Network.Bypass);
  EXPECT_EQ(host.Timeout, 5);
  pathguard::ClearReadOnly();
}

class SandboxTool : public ::testing::Test {
 protected:
  // Probes by running "true" in a sandbox. Kernels that refuse the namespaces skip the whole
  // fixture before any tool is built.
  void SetUp() override {
    sandbox::Config probe = st::newSandboxConfig(tmp_.path().string());
    auto run = sandbox::RunContext({}, probe, "true");
    if (NamespacesRefused(run)) {
      GTEST_SKIP() << "the kernel refuses sandbox namespaces here: " << run.error().text();
    }
    tool_ = st::New(probe);
  }
  // The path guard entries and the Landlock probe are process-wide, so each test leaves them
  // reset.
  void TearDown() override {
    pathguard::ClearReadOnly();
    sandbox::SetLandlockProbe(nullptr);
  }

  // Runs one command through the tool's JSON interface. A failed call is recorded as a test
  // failure and yields a null JSON value.
  nlohmann::ordered_json Call(const std::string& command) {
    nlohmann::json args = {{"command", command}};
    auto out = tool_.Exec({}, args.dump());
    EXPECT_TRUE(out) << out.error().text();
    return out ? nlohmann::ordered_json::parse(*out) : nlohmann::ordered_json();
  }

  fakes::TempDir tmp_;
  openai::tool::Tool tool_;
};

TEST_F(SandboxTool, ResultsAsTheModelSeesThem) {
  struct Case {
    std::string command, json;
  };
  const Case cases[] = {
      {"echo hi; echo oops >&2", R"({"output":"hi\noops\n","exit_code":0,"truncated":false})"},
      {"echo '<b>'; exit 3", R"({"output":"\u003cb\u003e\n","exit_code":3,"truncated":false})"},
      {"kill -TERM $$", R"({"output":"","exit_code":-1,"truncated":false})"},
      {"printf 'a\\000b'", R"({"output":"[binary content]","exit_code":0,"truncated":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    nlohmann::json args = {{"command", c.command}};
    auto out = tool_.Exec({}, args.dump());
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, c.json);
  }
}

TEST_F(SandboxTool, LongOutputKeepsHeadAndTail) {
  // 1 MB of output with a NUL-free middle: head and tail survive, memory stays bounded.
  auto j = Call("head -c 70000 /dev/zero | tr '\\0' a; echo; seq 1 200000 | tail -n 1");
  std::string out = j["output"];
  EXPECT_TRUE(j["truncated"].get<bool>());
  EXPECT_EQ(out.size(), 65536u);
  EXPECT_TRUE(out.starts_with(std::string(100, 'a')));
  EXPECT_TRUE(out.ends_with("200000\n"));
  // The marker between head and tail shows the middle was dropped.
  EXPECT_NE(out.find(st::kTruncatedMarker), std::string::npos);

  // A single NUL between 200000 printable bytes still makes the whole output binary, even though
  // both kept ends would be printable.
  auto nul_in_middle = Call("head -c 100000 /dev/zero | tr '\\0' a; head -c 1 /dev/zero; head -c 100000 /dev/zero | tr '\\0' b");
  EXPECT_EQ(nul_in_middle["output"], "[binary content]");
}

TEST_F(SandboxTool, MissingCommandIsRefused) {
  auto out = tool_.Exec({}, "{}");
  ASSERT_FALSE(out);
  // The error names the tool and the missing parameter.
  EXPECT_EQ(out.error().text(), "tool sandbox: missing required param: command");
}

// The service's sandbox: sources under raw/ are read-only, the wiki root
// is not; nothing of the host's network is reachable.
TEST_F(SandboxTool, ServiceSandboxKeepsSourcesAndNetworkAway) {
  tmp_.Write("raw/git/repo/.git/config", "[core]\n");
  struct Case {
    std::string command, output;
  };
  const Case cases[] = {
      {"cat raw/git/repo/.git/config", "[core]\n"},
      {"{ echo x >> raw/git/repo/.git/config; } 2>/dev/null || echo refused", "refused\n"},
      {"mkdir raw/git/repo/.git/hooks 2>/dev/null || echo refused", "refused\n"},
      {"mv raw gone 2>/dev/null || echo refused", "refused\n"},
      {"echo page > page.md && cat page.md", "page\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(Call(c.command)["output"], c.output);
  }
  // Read straight from the host side after the calls: the refused append left the file as written.
  EXPECT_EQ(fakes::TempDir::Read(tmp_ / "raw/git/repo/.git/config"), "[core]\n");
}

TEST_F(SandboxTool, TimeBoundIsTheCallsError) {
  // Without the one-second bound, the background sleep and tail -f would keep the call open for 30
  // seconds or forever.
  sandbox::Config c = st::newSandboxConfig(tmp_.path().string(), {.timeout = 1});
  auto tool = st::New(c);
  const auto start = std::chrono::steady_clock::now();
  auto out = tool.Exec({}, R"({"command":"echo started; sleep 30 & tail -f /dev/null"})");
  // The call returns well before the 30-second sleep would end, so the child's remaining processes
  // do not hold it open.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // Timing out is an error, not a result: the "started" output is not returned.
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "command timed out after 1 seconds");
}

TEST_F(SandboxTool, HostRootWithoutLandlockIsRefused) {
  // The probe reporting 0 makes the sandbox treat Landlock as unavailable.
  sandbox::SetLandlockProbe([] { return 0; });
  auto out = tool_.Exec({}, R"({"command":"echo ran"})");
  if (::getuid() != 0) {
    // Not root: the sandbox user is an ordinary user of the host.
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(nlohmann::json::parse(*out)["output"], "ran\n");
    return;
  }
  // As root the run is refused, with the kRootWithoutLandlock text after the tool's prefix.
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), std::string("sandbox execution failed: ") + sandbox::kRootWithoutLandlock);
}

}  // namespace
