/*
 * Checks the sandbox Config JSON form and mount checks. ToJSON must give compact text with a fixed
 * key order, sorted path sets and a default limits block. FromJSON must read that text back to the
 * same dump and fail on bad input. CheckMounts reports the first refused destination, and
 * RunContext refuses bad mounts or a NUL in the command before starting anything.
 */
#include <gtest/gtest.h>

#include "sandbox/config.h"
#include "sandbox/run.h"

namespace {

using sandbox::Config;
using sandbox::Mount;

TEST(ConfigJSON, ServiceShapeIsCompactOrderedAndSorted) {
  Config c;
  c.Environ = {"PATH=/usr/bin:/bin"};
  c.HomeDir = "/home/kb";
  c.Mounts = {{"/etc/hosts", "/etc/hosts", false, false}};
  c.Network.Bypass = true;
  // Given out of order; the dump lists them sorted, and the reread value still compares equal.
  c.RoxPaths = {"/usr", "/bin", "/lib64", "/lib"};
  c.RwPaths = {"/dev/zero", "/dev/null"};
  c.RwxPaths = {"/srv/kb/"};
  // Top-level keys are snake_case while network keys keep capitalised names. Limits are written
  // with their default values even though none were set.
  EXPECT_EQ(sandbox::ToJSON(c),
            R"({"abi_ver":0,"environ":["PATH=/usr/bin:/bin"],"home_dir":"/home/kb",)"
            R"("mounts":[{"src":"/etc/hosts","dst":"/etc/hosts","write":false,"exec":false}],)"
            R"("network":{"Bypass":true,"Outbound":{"Allow":false,"Block":null},"Inbound":{"Bind":"","Ports":null}},)"
            R"("private_tmp":false,"ro_paths":[],"rox_paths":["/bin","/lib","/lib64","/usr"],)"
            R"("rw_paths":["/dev/null","/dev/zero"],"rwx_paths":["/srv/kb/"],"shell":null,"timeout":0,)"
            R"("limits":{"address_space":4294967296,"processes":1024,"file_size":1073741824,"cpu_seconds":600}})");

  // Reparsing the dump must yield a config that dumps to the same text.
  auto back = sandbox::FromJSON(sandbox::ToJSON(c));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->RoxPaths, c.RoxPaths);
  EXPECT_EQ(back->Mounts.size(), 1u);
  EXPECT_TRUE(back->Network.Bypass);
  EXPECT_EQ(sandbox::ToJSON(*back), sandbox::ToJSON(c));
}

// Unset lists differ in form: environ, mounts and shell dump as null, while the four path sets
// dump as empty arrays.
TEST(ConfigJSON, EmptyConfigUsesNullsAndEmptyArrays) {
  EXPECT_EQ(sandbox::ToJSON(Config{}),
            R"({"abi_ver":0,"environ":null,"home_dir":"","mounts":null,)"
            R"("network":{"Bypass":false,"Outbound":{"Allow":false,"Block":null},"Inbound":{"Bind":"","Ports":null}},)"
            R"("private_tmp":false,"ro_paths":[],"rox_paths":[],"rw_paths":[],"rwx_paths":[],"shell":null,"timeout":0,)"
            R"("limits":{"address_space":4294967296,"processes":1024,"file_size":1073741824,"cpu_seconds":600}})");
}

TEST(ConfigJSON, BadTextIsAnError) {
  // Empty text, a non-object, and fields of the wrong type must all fail.
  for (const char* text : {"", "[1]", R"({"environ":5})", R"({"timeout":"x"})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(sandbox::FromJSON(text));
  }
}

TEST(CheckMounts, RefusesBadDestinations) {
  struct Case {
    std::vector<std::string> dsts;
    std::string error;  // empty: accepted
  };
  // Destinations must start with "/" and must not be "/" itself, a path under /proc, /dev or /sys,
  // /tmp, /root or a repeat. /devices, /procfs and /tmpx pass, so matching is by whole component.
  const Case cases[] = {
      {{"/"}, R"(invalid mount destination "/")"},
      {{"/tmp"}, R"(mount destination "/tmp" is reserved)"},
      {{"/root"}, R"(mount destination "/root" is reserved)"},
      {{"etc"}, R"(mount destination "etc" not start with /)"},
      {{""}, R"(mount destination "" not start with /)"},
      {{"/proc/x"}, R"(invalid mount destination "/proc/x")"},
      {{"/dev"}, R"(invalid mount destination "/dev")"},
      {{"/sys/fs"}, R"(invalid mount destination "/sys/fs")"},
      {{"/etc/a", "/etc/a"}, R"(duplicate mount destination "/etc/a")"},
      {{"/devices", "/procfs", "/tmpx", "/etc/a"}, ""},
      {{"etc", "/"}, R"(mount destination "etc" not start with /)"},  // first failure wins
  };
  for (const Case& c : cases) {
    // The expected error doubles as the trace label; the accepted case has an empty one.
    SCOPED_TRACE(c.error);
    std::vector<Mount> mounts;
    // Every mount has the same source; only destinations differ.
    for (const auto& d : c.dsts) mounts.push_back(Mount{"/etc/hosts", d, false, false});
    auto st = sandbox::CheckMounts(mounts);
    if (c.error.empty()) {
      EXPECT_TRUE(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
}

TEST(CheckMounts, RunContextRefusesBeforeStarting) {
  Config c;
  c.Mounts = {{"/etc/hosts", "/proc/x", false, false}};
  auto st = sandbox::RunContext({}, c, "true");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), R"(invalid mount destination "/proc/x")");
  // No exit code: the run never started, so the error is not a process status.
  EXPECT_FALSE(sandbox::ExitCodeOf(st.error()));

  // The explicit length 15 keeps the NUL and the text after it, which a C string literal would cut
  // off.
  auto nul = sandbox::RunContext({}, Config{}, std::string_view("echo a\0rm -rf x", 15));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().text(), "command contains a NUL byte");
}

}  // namespace
