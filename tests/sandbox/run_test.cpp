// Runs real commands in real namespaces by re-executing this test program.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "fakes/temp_dir.h"
#include "namespaces.h"
#include "sandbox/config.h"
#include "sandbox/run.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The exit status plus everything the command wrote to stdout and stderr, in one stream.
struct RunResult {
  act::Status status;
  std::string output;
};

class SandboxRun : public ::testing::Test {
 protected:
  // Probes once per suite with a trivial command. If the kernel refuses namespaces, every test is
  // skipped with that reason instead of failing.
  static void SetUpTestSuite() {
    sandbox::Config probe;
    probe.RoxPaths = {"/usr", "/bin", "/lib", "/lib64"};
    probe.Network.Bypass = true;
    auto st = sandbox::RunContext({}, probe, "true");
    // A heap string freed in TearDownTestSuite; null means the tests run.
    if (NamespacesRefused(st)) skip_reason_ = new std::string(st.error().text());
  }
  static void TearDownTestSuite() {
    delete skip_reason_;
    skip_reason_ = nullptr;
  }

  void SetUp() override {
    if (skip_reason_) GTEST_SKIP() << "the kernel refuses sandbox namespaces here: " << *skip_reason_;
    wiki_ = tmp_.path() / "wiki";
    std::filesystem::create_directories(wiki_);
    // As the service configures it.
    config_.RoxPaths = {"/usr", "/bin", "/lib", "/lib64"};
    config_.RwPaths = {"/dev/null", "/dev/zero", "/dev/random", "/dev/urandom"};
    // The wiki root carries a trailing slash. The file tests show commands start in this
    // directory.
    config_.RwxPaths = {wiki_.string() + "/"};
    config_.Environ = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin"};
    config_.Mounts = {{"/etc/hosts", "/etc/hosts", false, false}, {"/etc/passwd", "/etc/passwd", false, false}};
    config_.Network.Bypass = true;
  }

  // Points both streams at one buffer so output keeps the order it was written. Each call replaces
  // the writers in config_.
  RunResult Run(const std::string& command, sandbox::Context ctx = {}) {
    auto out = std::make_shared<sandbox::BufferWriter>();
    config_.Stdout = out;
    config_.Stderr = out;
    RunResult r{sandbox::RunContext(ctx, config_, command), {}};
    r.output = out->data();
    return r;
  }

  // Returns 0 on success, else the exit code held in the error; -1 marks a run ended by a kill.
  // -100 appears only when the error carries no code, and then the EXPECT also fails.
  static int Code(const RunResult& r) {
    if (r.status) return 0;
    auto code = sandbox::ExitCodeOf(r.status.error());
    EXPECT_TRUE(code) << r.status.error().text();
    return code.value_or(-100);
  }

  static inline std::string* skip_reason_ = nullptr;
  fakes::TempDir tmp_;
  std::filesystem::path wiki_;
  sandbox::Config config_;
};

TEST_F(SandboxRun, OutputInWriteOrderAndExitCodes) {
  struct Case {
    std::string command;
    std::string output;
    int code;
  };
  // The expected outputs show stderr interleaved with stdout in write order, a shell killed by a
  // signal reporting -1, and the shell's own not-found message with 127.
  const Case cases[] = {
      {"echo out; echo err >&2; echo out2", "out\nerr\nout2\n", 0},
      {"echo partial; exit 3", "partial\n", 3},
      {"kill -KILL $$", "", -1},
      {"cat", "", 0},  // standard input is the null device
      {"no-such-program", "/bin/sh: 1: no-such-program: not found\n", 127},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    RunResult r = Run(c.command);
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(Code(r), c.code);
  }
}

TEST_F(SandboxRun, FileAccessFollowsThePathSets) {
  auto secret = tmp_.Write("secret.txt", "top secret");
  tmp_.Write("wiki/page.md", "hello");
  struct Case {
    std::string command;
    bool ok;
  };
  // Only the wiki and the listed devices are writable. /usr is executable but not writable,
  // /etc/hosts is mounted read-only, and files outside every set cannot be read, such as the
  // secret, /etc/shadow and /root.
  const Case cases[] = {
      {"cat page.md", true},  // the wiki root is the working directory
      {"cat " + secret.string(), false},
      {"ls /root", false},
      {"cat /etc/shadow", false},
      {"touch /usr/sandbox-probe", false},
      {"touch /sandbox-probe", false},
      {"echo x > /etc/hosts", false},
      {"echo written > " + wiki_.string() + "/new.md && mkdir -p sub && mv new.md sub/", true},
      {"cat /etc/hosts > /dev/null", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    RunResult r = Run(c.command);
    EXPECT_EQ(Code(r) == 0, c.ok) << r.output;
    // No case may leak the secret text, not even through error output.
    EXPECT_EQ(r.output.find("top secret"), std::string::npos);
  }
  EXPECT_EQ(fakes::TempDir::Read(wiki_ / "sub" / "new.md"), "written\n");
  // Checked on the host: the refused write must not have created the file there.
  EXPECT_FALSE(std::filesystem::exists("/usr/sandbox-probe"));
}

TEST_F(SandboxRun, WritablePathInsideReadOnlyPath) {
  tmp_.Write("outside.txt", "visible");
  // The wiki lies inside tmp, which is now read-only. The rwx setting on the wiki must still let
  // it be written, while its parent stays readable but not writable.
  config_.RoPaths = {tmp_.path().string()};
  RunResult r = Run("cat ../outside.txt && echo ok > inside.txt && ! touch ../outside.txt 2>/dev/null");
  EXPECT_EQ(Code(r), 0) << r.output;
  EXPECT_EQ(r.output, "visible");
  EXPECT_EQ(fakes::TempDir::Read(wiki_ / "inside.txt"), "ok\n");
}

TEST_F(SandboxRun, SeesOnlyItsOwnProcesses) {
  RunResult r = Run("echo $$; ls /proc | grep -c '^[0-9]'");
  ASSERT_EQ(Code(r), 0) << r.output;
  // The shell is PID 2 (the child is 1); ls and grep are the only others.
  EXPECT_EQ(r.output, "2\n4\n");
}

TEST_F(SandboxRun, CommandHoldsNoPrivileges) {
  std::filesystem::create_directories(tmp_.path() / "data");
  config_.RwPaths.insert((tmp_.path() / "data").string());
  // Prints the capability masks and the no-new-privileges flag. It then copies true into a
  // directory that is only rw and tries to run it; "no exec" shows execution is refused there.
  RunResult r = Run("grep -E '^(NoNewPrivs|CapEff|CapBnd)' /proc/self/status | tr -s '\\t' ' '; "
                    "cp /bin/true " + (tmp_.path() / "data").string() + "/t && " +
                    (tmp_.path() / "data").string() + "/t 2>/dev/null || echo no exec");
  EXPECT_EQ(r.output, "CapEff: 0000000000000000\nCapBnd: 0000000000000000\nNoNewPrivs: 1\nno exec\n");
}

TEST_F(SandboxRun, GetsExactlyTheConfiguredEnvironment) {
  // env prints exactly these two variables in this order; nothing from the test's own environment
  // may appear.
  config_.Environ = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  config_.Shell = {"/usr/bin/env"};  // the command text becomes env's argument
  RunResult r = Run("/usr/bin/env");
  ASSERT_EQ(Code(r), 0) << r.output;
  EXPECT_EQ(r.output, "PATH=/usr/bin:/bin\nLANG=C.UTF-8\n");
}

TEST_F(SandboxRun, PrivateNetworkHasOnlyLoopback) {
  config_.Network.Bypass = false;
  // Lists interface names from /proc/net/dev after its two header lines; only lo may remain.
  RunResult r = Run("cat /proc/net/dev | tail -n +3 | cut -d: -f1 | tr -d ' '");
  ASSERT_EQ(Code(r), 0) << r.output;
  EXPECT_EQ(r.output, "lo\n");
}

TEST_F(SandboxRun, DeadlineKillsTheWholeTree) {
  // A distinctive sleep argument lets the /proc scan below find any survivor by its command line.
  const std::string marker = "sleep 31.4159";
  sandbox::Context ctx;
  // The deadline is far shorter than the sleep, so only a kill can end the run. The 10s bound
  // catches a deadline that is ignored.
  ctx.deadline = Clock::now() + 300ms;
  auto start = Clock::now();
  RunResult r = Run(marker + " & " + marker, ctx);
  EXPECT_LT(Clock::now() - start, 10s);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(Code(r), -1);
  EXPECT_EQ(r.status.error().text(), "signal: killed");
  // Nothing the command started outlives the run.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    // cmdline separates arguments with NULs; they become spaces so the marker can be found.
    std::string cmdline = fakes::TempDir::Read(entry.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    EXPECT_EQ(cmdline.find(marker), std::string::npos) << entry.path();
  }
}

// Requests a stop as soon as the command has said something.
class StopOnOutput : public sandbox::Writer {
 public:
  // The first chunk of output requests the stop, so the run ends once "started" arrives.
  void Write(std::string_view bytes) override {
    data += bytes;
    stop.request_stop();
  }
  std::string data;
  std::stop_source stop;
};

TEST_F(SandboxRun, StopRequestKeepsOutputSoFar) {
  auto sink = std::make_shared<StopOnOutput>();
  config_.Stdout = sink;
  config_.Stderr = sink;
  // exec replaces the shell with sleep, so the stop must kill a running process. The output
  // written before the stop must be kept.
  auto st = sandbox::RunContext(sandbox::Context{sink->stop.get_token(), std::nullopt}, config_,
                                "echo started; exec sleep 30");
  ASSERT_FALSE(st);
  EXPECT_EQ(sandbox::ExitCodeOf(st.error()), -1);
  EXPECT_EQ(sink->data, "started\n");
}

TEST_F(SandboxRun, TemporaryDirectoryIsRemoved) {
  fakes::TempDir tmpdir;
  // Points TMPDIR at an empty directory and restores the old value before asserting, so a failure
  // cannot leave it changed. Afterwards the run must have left nothing in the directory.
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", tmpdir.path().c_str(), 1);
  RunResult r = Run("true");
  if (old) ::setenv("TMPDIR", saved.c_str(), 1);
  else ::unsetenv("TMPDIR");
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_TRUE(std::filesystem::is_empty(tmpdir.path()));
}

// Without the host's network the command reaches neither the host's
// loopback services nor private or link-local addresses (the cloud metadata
// service); with it, the same probe reaches the host.
TEST_F(SandboxRun, OwnNetworkReachesNothingOfTheHost) {
  // Listens on host loopback at a port chosen by the kernel, since sin_port stays 0. getsockname
  // reads the port back.
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(server, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(server, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  const auto probe = [](const std::string& host, const std::string& p) {
    // bash opens a TCP connection through /dev/tcp. timeout bounds addresses that never answer, so
    // each probe ends with one line.
    return "timeout 5 bash -c 'exec 3<>/dev/tcp/" + host + "/" + p + "' 2>/dev/null && echo reached || echo unreachable";
  };

  config_.Network.Bypass = false;
  for (const std::string host : {"127.0.0.1", "10.0.0.1", "192.168.1.1", "169.254.169.254"}) {
    SCOPED_TRACE(host);
    // The loopback probe uses the listener's port; the other addresses use port 80.
    RunResult r = Run(probe(host, host == "127.0.0.1" ? port : "80"));
    EXPECT_EQ(r.output, "unreachable\n");
  }
  config_.Network.Bypass = true;
  // The same probe with the host network must connect. This shows the refusals above come from the
  // separate network, not the probe.
  EXPECT_EQ(Run(probe("127.0.0.1", port)).output, "reached\n");
  ::close(server);
}

TEST_F(SandboxRun, KernelSettingsInProcAreReadOnly) {
  // Prints the first mount option (ro or rw) of each listed /proc path that exists, then tries to
  // set the hostname through /proc/sys.
  RunResult r = Run("for p in /proc/sys /proc/sysrq-trigger /proc/irq /proc/bus; do "
                    "[ -e $p ] || continue; grep \" $p \" /proc/self/mountinfo | cut -d' ' -f6 | cut -d, -f1; done; "
                    "echo sandboxed > /proc/sys/kernel/hostname 2>/dev/null || echo refused");
  ASSERT_EQ(Code(r), 0) << r.output;
  std::string lines = r.output;
  EXPECT_TRUE(lines.ends_with("refused\n")) << lines;
  EXPECT_TRUE(lines.starts_with("ro\n")) << lines;  // /proc/sys
  EXPECT_EQ(lines.find("rw"), std::string::npos) << lines;
  // The host's own hostname must be unchanged by the refused write.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_STRNE(host, "sandboxed");
}

// A process count, a memory hog and a huge file each end at their limit;
// the host keeps working.
TEST_F(SandboxRun, ResourceLimitsEndRunaways) {
  // 64 << 20 bytes is 64 MiB of address space, and files are capped at 1 << 20 bytes, 1 MiB.
  config_.Limits.Processes = 100;
  config_.Limits.AddressSpace = std::int64_t{64} << 20;
  config_.Limits.FileSize = std::int64_t{1} << 20;

  // Many background processes: the namespace stops granting them.
  // Each waits on a FIFO without a writer. (The shell gives up at the first
  // fork that fails, hence the subshell.)
  RunResult many = Run("mkfifo never && (i=0; while [ $i -lt 400 ]; do { read x < never; } & i=$((i+1)); done) 2>/dev/null; "
                       "set -- /proc/[0-9]*; echo $#");
  ASSERT_EQ(Code(many), 0) << many.output;
  // $# counts the numeric /proc entries, the processes alive at once in the namespace.
  const int processes = std::atoi(many.output.c_str());
  EXPECT_GT(processes, 50) << many.output;
  EXPECT_LE(processes, 301) << many.output;  // the kernel's floor for a namespace's pid_max

  // A real fork bomb, bounded by the limit and ended with the run.
  config_.Timeout = 1;
  const auto start = Clock::now();
  RunResult bomb = Run("b() { b | b & }; b; sleep 0.5; echo survived");
  EXPECT_LT(Clock::now() - start, 15s) << bomb.output;
  config_.Timeout = 0;

  // tail reads one endless line from /dev/zero and keeps growing it until the address-space limit
  // makes allocation fail. The message and status 1 come from tail.
  RunResult hog = Run("tail /dev/zero; echo status $?");
  EXPECT_TRUE(hog.output.ends_with("status 1\n")) << hog.output;
  EXPECT_NE(hog.output.find("memory exhausted"), std::string::npos) << hog.output;

  // Writes about 2 MB against the 1 MiB limit. The file must stop at exactly 1 MiB, and the shell
  // reports the signal.
  RunResult big = Run("head -c 2000000 /dev/zero > big.bin; echo status $?");
  EXPECT_EQ(big.output, "File size limit exceeded\nstatus 153\n");  // SIGXFSZ
  EXPECT_EQ(std::filesystem::file_size(wiki_ / "big.bin"), 1u << 20);

  // The host still runs things.
  EXPECT_EQ(Run("echo fine").output, "fine\n");
}

TEST_F(SandboxRun, RootWithoutLandlockIsRefusedBeforeStarting) {
  // A probe reporting no Landlock. As root the run must be refused; otherwise it runs normally.
  // The probe is reset before any assertion so a failure cannot leave it set.
  sandbox::SetLandlockProbe([] { return 0; });
  RunResult r = Run("echo ran");
  sandbox::SetLandlockProbe(nullptr);
  if (::getuid() != 0) {
    EXPECT_EQ(r.output, "ran\n");
    return;
  }
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text(), sandbox::kRootWithoutLandlock);
  EXPECT_EQ(r.output, "");
  // No exit code, since the command never started.
  EXPECT_FALSE(sandbox::ExitCodeOf(r.status.error()));
}

}  // namespace
