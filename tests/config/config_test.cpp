#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "act/log.h"
#include "config/config.h"
#include "fakes/temp_dir.h"
#include "yal/logging.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Restores the log writer that LoadConfig switches.
class ConfigTest : public ::testing::Test {
 protected:
  void TearDown() override {
    act::SetLogWriter(act::StderrSink());
    yal::ResetLogging();
  }

  // A config file in a temp dir; logs go to <dir>/logs/log.
  std::string WriteConfig(const std::string& body) {
    return dir_.Write("etc/config.yaml", "logging:\n  path: logs\n" + body).string();
  }
  std::string LogText() { return fakes::TempDir::Read(dir_ / "etc/logs/log"); }

  fakes::TempDir dir_;
};

TEST(ExpandEnv, Rules) {
  ::setenv("VELA_T_SET", "val", 1);
  ::setenv("VELA_T_EMPTY", "", 1);
  ::unsetenv("VELA_T_UNSET");
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"a: $VELA_T_SET $1 $$", "a: $VELA_T_SET $1 $$"},  // no "${": untouched
      {"a: ${VELA_T_SET} # $VELA_T_SET", "a: val # val"},
      {"p: ${VELA_T_UNSET:-9000}", "p: 9000"},
      {"p: ${VELA_T_EMPTY:-9000}", "p: 9000"},
      {"p: ${VELA_T_SET:-9000}", "p: val"},
      {"p: ${VELA_T_UNSET}.", "p: ."},
      {"e: ${} x", "e:  x"},
      {"o: ${VELA_T_SET} ${abc", "o: val abc"},
      {"d: ${VELA_T_SET} a$ b$", "d: val a$ b$"},
      {"s: ${VELA_T_SET} $% ${-}", "s: val $% "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(config::expandEnv(c.in), c.want);
  }
}

TEST(AbsPath, RelativePathsAreJoinedAndCleaned) {
  config::Config c;
  c.file = "/etc/x/config.yaml";
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"kb", "/etc/x/kb"},        {"kb/", "/etc/x/kb"},  {".", "/etc/x"},
      {"./a//b/../c", "/etc/x/a/c"}, {"../../..", "/"},   {"/abs/", "/abs/"},
      {"", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.in);
    EXPECT_EQ(c.absPath(k.in), k.want);
  }
}

TEST_F(ConfigTest, DefaultsAndResolvedPaths) {
  const std::string file = WriteConfig(
      "lib_dir: ../lib\nsystem_prompt: hi\nwiki_root: kb\ndocument_scan_interval: -5\n"
      "git_repos:\n  - url: https://example.invalid/r.git\nembedding:\n  score_weight: 0\n");
  auto c = config::LoadConfig(file);
  ASSERT_TRUE(c) << c.error().text();
  const fs::path etc = dir_ / "etc";
  EXPECT_EQ(c->WikiRoot, (etc / "kb").string());
  EXPECT_EQ(c->LibDir, (dir_ / "lib").string());
  EXPECT_EQ(c->Database.Path, (etc / "kb/knowledge.db").string());
  EXPECT_EQ(c->DocumentScanInterval, -5);
  EXPECT_EQ(c->GitRepos.at(0).Branch, "main");
  EXPECT_EQ(c->GitRepos.at(0).PullInterval, 300);
  EXPECT_EQ(c->OpenAI.Model, "gpt-4");
  EXPECT_EQ(c->Tidewell.Channel, "#general");
  EXPECT_EQ(c->DocServerBaseURL, "http://localhost:8080");
  EXPECT_EQ(c->Embedding.ScoreWeight, 0);
  EXPECT_EQ(c->SystemPrompt, "hi");
  EXPECT_TRUE(fs::exists(etc / "kb/index.md"));
  const std::string log = LogText();
  EXPECT_THAT(log, HasSubstr(": Git repo[0]: https://example.invalid/r.git, branch: main, pull interval: 300 seconds\n"));
  EXPECT_THAT(log, HasSubstr(": Embedding not configured, vector search disabled\n"));
}

TEST_F(ConfigTest, ExampleConfigLoads) {
  ::unsetenv("OPENAI_MODEL");
  const std::string example = fakes::TempDir::Read(std::string(VELA_SOURCE_DIR) + "/config.example.yaml");
  ASSERT_FALSE(example.empty());
  // The shipped prompts lie beside it, as in the source tree.
  for (const char* prompt : {"cfg/system_prompt.txt", "cfg/knowledge_prompt.txt"}) {
    dir_.Write(std::string("etc/") + prompt, fakes::TempDir::Read(std::string(VELA_SOURCE_DIR) + "/" + prompt));
  }
  auto c = config::LoadConfig(dir_.Write("etc/config.yaml", example).string());
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->LibDir, (dir_ / "etc/lib").string());
  EXPECT_EQ(c->OpenAI.Model, "gpt-4");
  EXPECT_EQ(c->OpenAI.BaseURL, "https://api.openai.com/v1");
  // The example talks to its own built-in hub.
  EXPECT_EQ(c->Tidewell.WsURL, "ws://127.0.0.1:6283/ws");
  EXPECT_EQ(c->Web.Listen, "127.0.0.1:6283");
  EXPECT_TRUE(c->Web.Hub);
  EXPECT_EQ(c->Database.Path, (dir_ / "etc/data/knowledge-base/knowledge.db").string());
  EXPECT_EQ(c->SystemPrompt, fakes::TempDir::Read(std::string(VELA_SOURCE_DIR) + "/cfg/system_prompt.txt"));
  auto knowledge = config::loadKnowledgePrompt(*c);
  ASSERT_TRUE(knowledge) << knowledge.error().text();
  EXPECT_EQ(*knowledge, fakes::TempDir::Read(std::string(VELA_SOURCE_DIR) + "/cfg/knowledge_prompt.txt"));
}

TEST_F(ConfigTest, EmbeddingWeightDefaultsOnlyWithModel) {
  auto d = config::LoadConfig(WriteConfig("lib_dir: /lib\nsystem_prompt: x\nembedding:\n  model: m\n"));
  ASSERT_TRUE(d);
  EXPECT_DOUBLE_EQ(d->Embedding.ScoreWeight, 0.7);
  EXPECT_THAT(LogText(), HasSubstr("Embedding config: model=m dimensions=native(模型原生维度) score_weight=0.70"));
}

TEST_F(ConfigTest, DirectoriesAreCreatedRwxrXrXEvenWithoutUmask) {
  const mode_t old_mask = ::umask(0);
  auto c = config::LoadConfig(WriteConfig("lib_dir: lib\nsystem_prompt: x\nhistory_dir: h/i\n"
                                          "database:\n  path: db/sub/k.db\n"));
  ::umask(old_mask);
  ASSERT_TRUE(c) << c.error().text();
  const fs::path etc = dir_ / "etc";
  for (const fs::path& d : {etc / "data", etc / "data/knowledge-base", etc / "h", etc / "h/i/knowledge-agent",
                            etc / "db/sub"}) {
    SCOPED_TRACE(d.string());
    EXPECT_EQ(fs::status(d).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  }
}

TEST_F(ConfigTest, SeedingKeepsIndexAndRewritesSchema) {
  const fs::path kb = dir_ / "etc/data/knowledge-base";
  dir_.Write("etc/data/knowledge-base/index.md", "mine");
  dir_.Write("etc/data/knowledge-base/db_schema.md", "old");
  ASSERT_TRUE(config::LoadConfig(WriteConfig("lib_dir: lib\nsystem_prompt: x\n")));
  EXPECT_EQ(fakes::TempDir::Read(kb / "index.md"), "mine");
  EXPECT_THAT(fakes::TempDir::Read(kb / "db_schema.md"), HasSubstr("read_db_schema"));
  EXPECT_EQ(fakes::TempDir::Read(kb / "log.md"), "# 变更日志\n\n");
}

// A link planted in the wiki root (the agent's sandbox can plant one) must
// not make start-up write or chmod the file it points at.
TEST_F(ConfigTest, SeedingLeavesLinksInPlace) {
  const fs::path kb = dir_ / "etc/data/knowledge-base";
  fs::create_directories(kb);
  const fs::path victim = dir_.Write("victim.txt", "precious");
  fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
  for (const char* name : {"db_schema.md", "index.md", "log.md"}) fs::create_symlink(victim, kb / name);
  fs::create_symlink(dir_ / "absent.txt", kb / ".db_schema.md.tmp");  // a dangling link on the temporary name

  ASSERT_TRUE(config::LoadConfig(WriteConfig("lib_dir: lib\nsystem_prompt: x\n")));
  EXPECT_EQ(fakes::TempDir::Read(victim), "precious");
  EXPECT_EQ(fs::status(victim).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(dir_ / "absent.txt"));
  for (const char* name : {"db_schema.md", "index.md", "log.md"}) EXPECT_TRUE(fs::is_symlink(kb / name)) << name;
  EXPECT_THAT(LogText(), HasSubstr("db_schema.md is a symbolic link; left in place, not rewritten"));
  EXPECT_THAT(LogText(), HasSubstr("index.md is a symbolic link; left in place"));

  // Once the link is gone the schema is written again, as a file of its own.
  fs::remove(kb / "db_schema.md");
  ASSERT_TRUE(config::LoadConfig(WriteConfig("lib_dir: lib\nsystem_prompt: x\n")));
  EXPECT_FALSE(fs::is_symlink(kb / "db_schema.md"));
  EXPECT_THAT(fakes::TempDir::Read(kb / "db_schema.md"), HasSubstr("read_db_schema"));
  EXPECT_EQ(fs::status(kb / "db_schema.md").permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_FALSE(fs::exists(kb / ".db_schema.md.tmp"));
}

TEST_F(ConfigTest, SandboxNetworkSetting) {
  auto none = config::LoadConfig(WriteConfig("lib_dir: lib\nsystem_prompt: x\n"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Sandbox.Network, "none");
  EXPECT_FALSE(none->Sandbox.HostNetwork());
  auto host = config::LoadConfig(WriteConfig("lib_dir: lib\nsystem_prompt: x\nsandbox:\n  network: host\n"));
  ASSERT_TRUE(host);
  EXPECT_TRUE(host->Sandbox.HostNetwork());
  EXPECT_THAT(LogText(), HasSubstr("Sandbox network: host"));
}

TEST_F(ConfigTest, Failures) {
  struct Case {
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {"system_prompt: x\n", "未配置lib_dir"},
      {"lib_dir: l\ndoc_server_port: lots\n", "doc_server_port"},
      {"lib_dir: l\nembedding:\n  model: [a]\n", "embedding.model"},
      {"lib_dir: l\ngit_repos: 3\n", "git_repos"},
      {"lib_dir: l\nsystem_prompt_file: missing.txt\n", "system prompt not found - please configure system_prompt or system_prompt_file"},
      {"lib_dir: [unclosed\n", "yaml: "},
      {"lib_dir: l\nsystem_prompt: x\nsandbox:\n  network: bridge\n", "sandbox.network: unknown value \"bridge\" (none or host)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // No system_prompt.txt in the working directory of the test.
    auto r = config::LoadConfig(WriteConfig(c.body));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr(c.error));
  }
  EXPECT_THAT(LogText(), HasSubstr("Doc server: port=8080 base_url=http://localhost:8080"));
  EXPECT_FALSE(config::LoadConfig((dir_ / "absent.yaml").string()));
}

TEST_F(ConfigTest, PromptFileWinsAndMissingFileFallsBack) {
  dir_.Write("etc/prompt.txt", "from file");
  auto a = config::LoadConfig(WriteConfig("lib_dir: l\nsystem_prompt: inline\nsystem_prompt_file: prompt.txt\n"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->SystemPrompt, "from file");
  auto b = config::LoadConfig(WriteConfig("lib_dir: l\nsystem_prompt: inline\nsystem_prompt_file: gone.txt\n"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->SystemPrompt, "inline");
  // A directory is no prompt file: it reads as nothing, the search goes on.
  dir_.Write("etc/prompts/keep", "");
  auto d = config::LoadConfig(WriteConfig("lib_dir: l\nsystem_prompt: inline\nsystem_prompt_file: prompts\n"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->SystemPrompt, "inline");
}

}  // namespace

TEST_F(ConfigTest, WebListenAndKey) {
  struct Case {
    const char* web;
    const char* error;  // empty: loads
  };
  const Case cases[] = {
      {"  listen: 127.0.0.1:6283\n", ""},
      {"  listen: localhost:0\n", ""},
      {"  listen: '[::1]:6283'\n", ""},
      {"  listen: 0.0.0.0:6283\n  key: secret\n", ""},
      {"  listen: 0.0.0.0:6283\n", "web.key is required when web.listen (0.0.0.0:6283) is not a loopback address"},
      {"  listen: '[::]:6283'\n", "web.key is required"},
      {"  listen: 192.168.1.2:80\n  key: ''\n", "web.key is required"},
      {"  listen: 6283\n", "want host:port"},
      {"  listen: 127.0.0.1:70000\n", "bad port"},
      {"  listen: example.com:80\n  key: k\n", "must be an IP address or localhost"},
      {"  hub: maybe\n", "web.hub"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.web);
    auto r = config::LoadConfig(WriteConfig(std::string("lib_dir: l\nsystem_prompt: x\nweb:\n") + c.web));
    if (*c.error == '\0') {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().text(), HasSubstr(c.error));
    }
  }
  auto d = config::LoadConfig(WriteConfig("lib_dir: l\nsystem_prompt: x\n"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Web.Listen, "");
  EXPECT_TRUE(d->Web.Hub);
}
