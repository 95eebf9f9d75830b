// Runs the real vela binary as a process.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/process.h"
#include "fakes/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* kVela = VELA_BINARY;

TEST(Cli, VersionNeedsNoConfig) {
  fakes::TempDir dir;
  auto r = fakes::Run({kVela, "version"}, dir.path().string());
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::regex_match(r.out, std::regex("V[0-9]+\\.[0-9a-f]{7}\n"))) << r.out;
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size())) ++n;
  return n;
}

TEST(Cli, FailedCommandPrintsErrorLine) {
  fakes::TempDir dir;
  dir.Write("config.yaml", "logging:\n  path: \"\"\nsystem_prompt: x\n");
  dir.Write("bad.yaml", "lib_dir: [unclosed\n");
  struct Case {
    std::vector<std::string> args;
    const char* error;  // a part of the error text
  };
  const Case cases[] = {
      // No command: serve with config.yaml from the working directory.
      {{kVela}, "未配置lib_dir"},
      {{kVela, "-c", "nope.yaml", "serve"}, "nope.yaml"},
      {{kVela, "--config", "bad.yaml"}, "yaml: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = fakes::Run(c.args, dir.path().string());
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(std::string("ERROR: ")));
    EXPECT_EQ(Count(r.err, std::string("ERROR: ")), 1u) << r.err;
    // The failure is reported once by the command's boundary, then the
    // ERROR line: the loader itself does not report it a second time.
    EXPECT_EQ(Count(r.err, c.error), 2u) << r.err;
  }
}

TEST(Cli, DatabaseDirectoryThatCannotBeMadeEndsWithStatusOne) {
  fakes::TempDir dir;
  dir.Write("blocker", "a file, not a directory");
  dir.Write("config.yaml", "lib_dir: lib\nsystem_prompt: x\ndatabase:\n  path: blocker/sub/k.db\n");
  auto r = fakes::Run({kVela, "--config", "config.yaml"}, dir.path().string());
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(fakes::TempDir::Read(dir / "logs/log"), HasSubstr("Failed to create database directory"));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("ERROR: ")));
}

TEST(Cli, TerminateSignalEndsServeWithStatusZero) {
  fakes::TempDir dir;
  dir.Write("config.yaml", "openai:\n  api_key: k\nlib_dir: lib\nsystem_prompt: x\nknowledge_prompt: y\n");
  fakes::Process vela({kVela, "-c", "config.yaml", "serve"}, dir.path().string());
  ASSERT_TRUE(fakes::WaitFor([&] {
    return fakes::TempDir::Read(dir / "logs/log").find("Database connection established") != std::string::npos;
  }, 30s)) << vela.Stderr();
  EXPECT_TRUE(std::filesystem::exists(dir / "data/knowledge-base/knowledge.db"));
  vela.Signal(SIGTERM);
  EXPECT_EQ(vela.Wait(30s), 0) << vela.Stderr();
}

}  // namespace
