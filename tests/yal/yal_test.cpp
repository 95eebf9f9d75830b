/*
 * Tests the yal logger from the formatting of single entries up to the rotating file handler.
 * LogItem::Format and FormatStamp are checked directly; other tests install a handler with
 * InitLogging, route act::Log through a yal Writer, then read the files back, unpacking archives
 * with gunzip and splitting text with entries. ScopedZone, ScopedEnv and WithoutFileOverride
 * change process or thread state for one scope and undo it on destruction, and the fixture's
 * TearDown puts act's stderr sink back and resets logging after every test.
 */
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "act/log.h"
#include "fakes/temp_dir.h"
#include "yal/logging.h"
#include "yal/writer.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Sets TZ for the scope of a test, so local-time stamps are predictable.
class ScopedZone {
 public:
  // tzset makes the C library re-read TZ, so later local-time conversions use the new zone.
  explicit ScopedZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Sets an environment variable for the scope of a test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Kept as a pointer, not copied, so the name must outlive the object.
  const char* name_;
  std::optional<std::string> old_;
};

// Takes away this thread's power to ignore file permissions (root in a
// container has it), so a read-only directory refuses writes as it would for
// any other user. Capabilities are per thread; the destructor restores them.
class WithoutFileOverride {
 public:
  WithoutFileOverride() {
    // Version 3 takes two data structs, 64 capability bits; pid 0 means the calling thread. If
    // capget fails nothing is changed and the destructor does nothing.
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    // All three capabilities are numbered below 32, so they sit in the first struct. Only the
    // effective set is cleared; the permitted set keeps them, which lets the destructor raise them
    // again.
    const unsigned mask = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);
    reduced[0].effective &= ~mask;
    active_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~WithoutFileOverride() {
    if (active_) ::syscall(SYS_capset, &header_, saved_);
  }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

// The microseconds show in full in time attributes, while entry stamps cut them to .123.
act::SystemTime fixedTime() {
  // 2026-01-02 15:04:05.123456 UTC
  return act::SystemTime(std::chrono::duration_cast<act::SystemTime::duration>(1767366245123456us));
}

std::string gunzip(const fs::path& file, bool& ok) {
  ok = false;
  gzFile gz = ::gzopen(file.c_str(), "rb");
  if (gz == nullptr) return {};
  std::string out;
  char buf[8192];
  int n;
  while ((n = ::gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  // ok is true only when gzread ended at a clean end of file (0, not -1) and gzclose reported
  // Z_OK.
  ok = n == 0 && ::gzclose(gz) == Z_OK;
  return out;
}

// The entries of a log text: each begins with "- " at the start of a line.
std::vector<std::string> entries(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    // Continuation lines are indented, so only "\n- " starts a new entry; each piece keeps its
    // final newline. For "- a\n  b\n- c\n" the result is "- a\n  b\n" and "- c\n", and empty text
    // gives none.
    std::size_t next = text.find("\n- ", start);
    next = next == std::string::npos ? text.size() : next + 1;
    out.push_back(text.substr(start, next - start));
    start = next;
  }
  return out;
}

std::vector<std::string> listNames(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Sorted so results do not depend on directory order; stamped archive names then come oldest
  // first.
  std::sort(names.begin(), names.end());
  return names;
}

class YalTest : public ::testing::Test {
 protected:
  void TearDown() override {
    act::SetLogWriter(act::StderrSink());
    yal::ResetLogging();
  }

  // Installs a rotating handler in dir_ and a Writer as act's log writer.
  void startLogging(yal::LogConfig config) {
    config.path = dir_.path().string();
    ASSERT_TRUE(yal::InitLogging(config));
    act::SetLogWriter(yal::NewWriter());
  }
  std::string logText() const { return fakes::TempDir::Read(dir_ / "log"); }

  fakes::TempDir dir_;
};

TEST_F(YalTest, EntryLayout) {
  ScopedZone zone("UTC0");
  // With TZ at UTC0 the stamp of fixedTime is its date, time, milliseconds and Z.
  const std::string head = "- 20260102_150405.123Z: ";
  struct Case {
    const char* name;
    std::string mesg;
    yal::Attributes attrs;
    std::string want;  // after the head
  };
  // Tab and vertical tab become spaces and trailing white space goes; \r\n, a lone \r and \n each
  // break a line, and a multi-line message becomes "|" plus lines indented by two. Control bytes,
  // zero-width space and DEL are dropped, an invalid byte becomes U+FFFD, a no-break space a plain
  // space. Attributes follow sorted by key, except callstack, which comes last as a "- " list.
  const Case cases[] = {
      {"single line", "hello world", {}, "hello world\n"},
      {"empty", "", {}, "\n"},
      {"trailing white space, inner tab", "a\tb\v c \t\r\n\n", {}, "a b  c\n"},
      {"line breaks", "one\r\ntwo\rthree\n\nfour", {}, "|\n  one\n  two\n  three\n  \n  four\n"},
      {"unprintable dropped", "a\x01" "b\u200Bc\x7f\xff" "d\u00a0e\u4e2d", {}, "abc\uFFFDd e\u4e2d\n"},
      {"attributes",
       "m",
       {{"text", std::string("plain")},
        {"list", yal::Texts{"x", "y"}},
        {"bytes", yal::Bytes{'H', 'i', 0x00, 0x7f, '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c'}},
        {"count", std::int64_t{-42}},
        {"ratio", 0.25},
        {"ok", true},
        {"wait", std::chrono::nanoseconds(90s)},
        {"h8", yal::Hex8{0xa}},
        {"h32", yal::Hex32{0xbeef}},
        {"h64", yal::Hex64{1}},
        {"at", fixedTime()}},
       "m\n"
       "  at: 2026-01-02T15:04:05.123456Z\n"
       "  bytes: |\n"
       "    00000000  48 69 00 7f 30 31 32 33  34 35 36 37 38 39 61 62  |Hi..0123456789ab|\n"
       "    00000010  63" + std::string(48, ' ') + "|c|\n"
       "  count: -42\n"
       "  h32: 0000beef\n"
       "  h64: 0000000000000001\n"
       "  h8: 0a\n"
       "  list: |\n    x\n    y\n"
       "  ok: true\n"
       "  ratio: 0.25\n"
       "  text: plain\n"
       "  wait: 1m30s\n"},
      {"reals",
       "m",
       {{"a", 1234567.0}, {"b", 123456.0}, {"c", 0.0001}, {"d", 1e-05}, {"e", -0.5}},
       "m\n  a: 1.234567e+06\n  b: 123456\n  c: 0.0001\n  d: 1e-05\n  e: -0.5\n"},
      {"callstack last",
       "m",
       {{"callstack", yal::Texts{"(a.cpp:1) f()", "(b.cpp:2) g()"}}, {"z", std::string("last")}},
       "m\n  z: last\n  callstack:\n  - (a.cpp:1) f()\n  - (b.cpp:2) g()\n"},
  };
  // A bytes dump row shows 16 bytes, an extra space after the eighth, then their printable ASCII;
  // the hex area is 50 characters wide, so a short last row is padded, "63" plus 48 spaces.
  // Durations print as 1m30s and Hex8, Hex32, Hex64 with 2, 8 and 16 digits.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    yal::LogItem item;
    item.When = fixedTime();
    item.Mesg = c.mesg;
    item.Attr = c.attrs;
    EXPECT_EQ(item.Format(), head + c.want);
  }
}

// POSIX TZ offsets count west as positive: CST-8 is eight hours east, turning 15:04:05 UTC into
// 23:04:05 +0800, and NST3:30 is 3h30 west, giving 11:34:05 -0330.
TEST_F(YalTest, StampZones) {
  struct Case {
    const char* tz;
    const char* want;
  };
  const Case cases[] = {
      {"UTC0", "20260102_150405.123Z"},
      {"CST-8", "20260102_230405.123+0800"},
      {"NST3:30", "20260102_113405.123-0330"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedZone zone(c.tz);
    EXPECT_EQ(yal::FormatStamp(fixedTime()), c.want);
  }
}

TEST_F(YalTest, FlushStopsAtFailingStream) {
  yal::LogItem item;
  item.Mesg = "x";
  std::ostringstream out;
  // badbit makes every write fail, so Flush must report false.
  out.setstate(std::ios::badbit);
  EXPECT_FALSE(item.Flush(out));
}

TEST_F(YalTest, EachLineOfLogIsOneEntry) {
  startLogging({});
  // Each line of one act::Log call becomes its own entry, unlike a multi-line message given to
  // LogItem; {} is filled with "third".
  act::Log("first\nsecond\n{}", "third");
  const std::vector<std::string> got = entries(logText());
  ASSERT_EQ(got.size(), 3u) << logText();
  // Eight date digits, six time digits, milliseconds, then Z or a ±hhmm offset.
  const std::regex layout(R"(- \d{8}_\d{6}\.\d{3}(Z|[+-]\d{4}): (\w+)\n)");
  const char* words[] = {"first", "second", "third"};
  for (std::size_t i = 0; i < got.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got[i], m, layout)) << got[i];
    EXPECT_EQ(m[2], words[i]);
  }
}

TEST_F(YalTest, WriterBuffersPartialLinesAndFillsPlaceholders) {
  startLogging({});
  yal::Writer writer({.attrs = {{"user", std::string("bob")},
                                {"blob", yal::Bytes{0x0a, 0xff}},
                                {"lines", yal::Texts{"l1", "l2"}},
                                {"n", std::int64_t{7}},
                                {"kept", std::string("k")}}});
  // Nothing is logged before a newline arrives; the closing " {" here joins the next write's
  // "{user}}}" into {{user}} followed by "}".
  writer.Write("hi {{user}} {{blob}} {{n}} {{none}} {");
  EXPECT_EQ(logText(), "");
  writer.Write("{user}}}\n{{lines}}\ntail");
  writer.Flush();
  const std::vector<std::string> got = entries(logText());
  ASSERT_EQ(got.size(), 3u) << logText();
  auto body = [](const std::string& entry) { return entry.substr(entry.find(": ") + 2); };
  // Substituted and unknown placeholders leave the attributes; others stay.
  EXPECT_EQ(body(got[0]), "hi bob 0aff {{n}} {{none}} bob}\n  kept: k\n  lines: |\n    l1\n    l2\n");
  // Each entry starts again from the full attribute set, so user reappears here and {{lines}}
  // alone turns into a multi-line body. Inside text bytes print as bare hex, 0aff; {{n}} stays
  // literal, yet n is missing from that entry's attributes.
  EXPECT_EQ(body(got[1]), "|\n  l1\n  l2\n  blob: |\n    00000000  0a ff" + std::string(45, ' ') +
                              "|..|\n  kept: k\n  n: 7\n  user: bob\n");
  // tail only comes out on Flush; just its first line is checked.
  EXPECT_EQ(body(got[2]).substr(0, 5), "tail\n");
}

TEST_F(YalTest, DebugWriterNeedsDebugFlag) {
  startLogging({});
  // A debug writer drops lines until yal::Debug(true), so only "shown" is logged.
  yal::Writer debug_writer({.attrs = {}, .debug = true});
  debug_writer.Write("hidden\n");
  yal::Debug(true);
  debug_writer.Write("shown\n");
  EXPECT_EQ(entries(logText()).size(), 1u);
  EXPECT_NE(logText().find("shown"), std::string::npos);
}

TEST_F(YalTest, TraceLevelsAddCallstack) {
  struct Case {
    std::uint8_t trace;
    const char* override_attr;  // the writer's "trace" attribute, if any
    std::size_t min_frames, max_frames;
  };
  // Level 1 gives exactly one frame and level 2 or above the whole stack; a "trace" attribute on
  // the writer overrides the configured level both ways and is never printed.
  const Case cases[] = {
      {0, nullptr, 0, 0}, {1, nullptr, 1, 1}, {2, nullptr, 2, 1000},
      {5, nullptr, 2, 1000}, {0, "2", 2, 1000}, {2, "0", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "trace " << int(c.trace) << " attr "
                                      << (c.override_attr ? c.override_attr : "-"));
    fakes::TempDir dir;
    ASSERT_TRUE(yal::InitLogging({.path = dir.path().string(), .trace = c.trace}));
    yal::WriterOptions options;
    if (c.override_attr) options.attrs["trace"] = std::string(c.override_attr);
    act::SetLogWriter(yal::NewWriter(std::move(options)));
    act::Log("traced");
    const std::string text = fakes::TempDir::Read(dir / "log");
    // Reset before the checks so the next case can install its own handler.
    yal::ResetLogging();

    ASSERT_EQ(entries(text).size(), 1u) << text;
    EXPECT_EQ(text.find("  trace:"), std::string::npos) << text;
    const std::size_t at = text.find("  callstack:\n");
    if (c.max_frames == 0) {
      EXPECT_EQ(at, std::string::npos) << text;
      continue;
    }
    ASSERT_NE(at, std::string::npos) << text;
    std::vector<std::string> frames;
    // 13 skips "  callstack:\n" itself: two spaces, ten characters and the newline.
    std::istringstream lines(text.substr(at + 13));
    for (std::string line; std::getline(lines, line);) frames.push_back(line);
    EXPECT_GE(frames.size(), c.min_frames);
    EXPECT_LE(frames.size(), c.max_frames);
    // Innermost first, starting outside the logging code: this test body.
    EXPECT_TRUE(frames[0].starts_with("  - (")) << frames[0];
    EXPECT_NE(frames[0].find("TraceLevelsAddCallstack"), std::string::npos) << frames[0];
    for (const std::string& f : frames) EXPECT_EQ(f.find("yal::"), std::string::npos) << f;
  }
}

TEST_F(YalTest, RotatesCompressesAndPrunes) {
  struct Case {
    const char* name;
    std::int64_t split;
    std::int64_t keep;
    int count;
    bool same_second;  // a fixed clock: every rotation in one second
  };
  const Case cases[] = {
      {"prunes to keep-1 archives", 300, 3, 60, false},
      {"keep 1 leaves only the live file", 300, 1, 20, false},
      {"same-second rotations keep every file", 300, 100, 30, true},
  };
  ScopedZone zone("UTC0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::TempDir dir;
    // With the clock fixed every rotation gets the same stamp, yet no entry may be lost and the
    // first archive carries that stamp with no suffix.
    if (c.same_second) yal::SetClock(fixedTime);
    ASSERT_TRUE(yal::InitLogging({.path = dir.path().string(), .split = c.split, .keep = c.keep}));
    act::SetLogWriter(yal::NewWriter());
    for (int i = 0; i < c.count; ++i) act::Log("entry {:03} with some padding to fill the file quickly", i);
    act::SetLogWriter(act::StderrSink());
    yal::ResetLogging();  // joins the housekeeping thread after its last pass

    std::vector<std::string> archives;
    for (const std::string& name : listNames(dir.path())) {
      if (name == "log") continue;
      ASSERT_TRUE(name.starts_with("log.") && name.ends_with(".gz")) << name;
      archives.push_back(name);
    }
    // keep counts the live file, so at most keep-1 archives remain; keep 1 leaves none.
    EXPECT_LE(archives.size(), static_cast<std::size_t>(c.keep - 1));
    std::size_t total = entries(fakes::TempDir::Read(dir / "log")).size();
    for (const std::string& name : archives) {
      SCOPED_TRACE(name);
      bool ok = false;
      const std::string text = gunzip(dir / name, ok);
      ASSERT_TRUE(ok);
      const std::vector<std::string> got = entries(text);
      ASSERT_FALSE(got.empty());
      // The entry that crossed the limit stays in the rotated file.
      EXPECT_GE(text.size(), static_cast<std::size_t>(c.split));
      // With split 300: at least 300 bytes in all, yet under 300 before the last entry, so no file
      // rotated early.
      EXPECT_LT(text.size() - got.back().size(), static_cast<std::size_t>(c.split));
      total += got.size();
    }
    if (c.same_second) {
      // Only here can every entry be counted back; in the other cases old archives have been
      // pruned.
      EXPECT_EQ(total, static_cast<std::size_t>(c.count));
      EXPECT_EQ(archives.front(), "log.20260102_150405.gz");
    }
  }
}

// A directory named log.old.gz makes compressing the leftover log.old fail: the error goes to
// stderr, log.old stays as it was, and the new rotation still yields exactly one archive.
TEST_F(YalTest, FailedCompressionIsReportedAndKeepsTheFile) {
  dir_.Write("log.old", "kept\n");
  fs::create_directory(dir_ / "log.old.gz");  // the archive cannot be created
  ::testing::internal::CaptureStderr();
  // split 1 makes the first entry cross the limit, so it rotates right away.
  startLogging({.path = {}, .split = 1});
  act::Log("rotates at once");
  act::SetLogWriter(act::StderrSink());
  yal::ResetLogging();  // joins the housekeeping thread
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The report goes on after "(" with detail that is not checked.
  const std::string report = "ERROR: yal: open " + (dir_ / "log.old.gz").string() + ": is a directory\n   (";
  EXPECT_NE(err.find(report), std::string::npos) << err;
  EXPECT_EQ(fakes::TempDir::Read(dir_ / "log.old"), "kept\n");
  std::size_t archives = 0;
  for (const std::string& name : listNames(dir_.path())) {
    if (!name.ends_with(".gz") || fs::is_directory(dir_ / name)) continue;
    bool ok = false;
    EXPECT_NE(gunzip(dir_ / name, ok).find(": rotates at once\n"), std::string::npos);
    EXPECT_TRUE(ok);
    ++archives;
  }
  EXPECT_EQ(archives, 1u);
}

TEST_F(YalTest, DefaultSplitIsTenMiB) {
  ScopedZone zone("UTC0");
  // 0 for split and keep selects the defaults; the default split is 10 MiB, 10485760 bytes.
  auto handler = yal::RotatedHandler(dir_.path(), 0, 0);
  ASSERT_TRUE(handler);
  auto emit = [&](std::size_t total_size) {
    yal::LogItem item;
    item.When = fixedTime();
    // The head "- 20260102_150405.123Z: \n" is 25 characters, so each entry is exactly total_size
    // bytes.
    const std::size_t head = std::string("- 20260102_150405.123Z: \n").size();
    item.Mesg = std::string(total_size - head, 'x');
    (*handler)->Emit(item);
  };
  // 10485759 bytes is one short of the limit: no rotation.
  emit(10485759);
  EXPECT_EQ(listNames(dir_.path()), std::vector<std::string>{"log"});
  emit(100);  // crosses the limit: rotated with this entry in it
  handler->reset();
  const std::vector<std::string> names = listNames(dir_.path());
  ASSERT_EQ(names.size(), 1u);
  bool ok = false;
  // 10485759 + 100 = 10485859: both entries are in the archive and no live log remains.
  EXPECT_EQ(gunzip(dir_ / names[0], ok).size(), 10485859u);
  EXPECT_TRUE(ok);
}

// In a read-only directory, whether the log directory must be made below it or is that directory
// itself, InitLogging falls back to a stderrHandler and succeeds; with debug it fails with
// kPermission and installs no handler.
TEST_F(YalTest, PermissionProblemAtStartFallsBackUnlessDebug) {
  fs::create_directory(dir_ / "ro");
  // Owner read and execute only; with WithoutFileOverride even root cannot write here.
  fs::permissions(dir_ / "ro", fs::perms::owner_read | fs::perms::owner_exec);
  WithoutFileOverride no_override;
  struct Case {
    const char* path;
    bool debug;
  };
  const Case cases[] = {{"ro/logs", false}, {"ro", false}, {"ro/logs", true}, {"ro", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.path << " debug " << c.debug);
    yal::ResetLogging();
    act::Status st = yal::InitLogging({.path = (dir_ / c.path).string(), .debug = c.debug});
    if (c.debug) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(act::kPermission)) << st.error().text();
      EXPECT_EQ(yal::InstalledHandler(), nullptr);
    } else {
      ASSERT_TRUE(st) << st.error().text();
      EXPECT_NE(dynamic_cast<yal::stderrHandler*>(yal::InstalledHandler().get()), nullptr);
    }
  }
  EXPECT_TRUE(fs::is_empty(dir_ / "ro"));  // the probe file never stays behind
}

// A write refused after start is reported on stderr together with the entry, and the handler
// switches to a rotatedHandler in TMPDIR with the default split and keep, where later entries go;
// no log is left in the old directory.
TEST_F(YalTest, PermissionErrorWhileLoggingMovesToTempDir) {
  fakes::TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  startLogging({});
  fs::permissions(dir_.path(), fs::perms::owner_read | fs::perms::owner_exec);
  {
    WithoutFileOverride no_override;
    ::testing::internal::CaptureStderr();
    act::Log("first entry");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ERROR: yal: open " + (dir_ / "log").string() + ": permission denied\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(": first entry\n"), std::string::npos) << err;  // not lost
  }
  // Write access comes back, but the handler stays in TMPDIR, as the second entry shows.
  fs::permissions(dir_.path(), fs::perms::owner_all);
  auto* fallback = dynamic_cast<yal::rotatedHandler*>(yal::InstalledHandler().get());
  ASSERT_NE(fallback, nullptr);
  EXPECT_EQ(fallback->dir(), tmp.path());
  EXPECT_EQ(fallback->split(), yal::kDefaultSplit);
  EXPECT_EQ(fallback->keep(), yal::kDefaultKeep);
  act::Log("second entry");
  EXPECT_NE(fakes::TempDir::Read(tmp / "log").find(": second entry\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "log"));
}

}  // namespace
