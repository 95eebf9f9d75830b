/*
 * Tests the two history managers. Folder stores each bound session as a JSON-lines file at
 * root/<segments>.jsonl, and Memory keeps messages in memory. Folder refuses every operation until
 * Bind succeeds, and it rejects path segments that are empty, ".", "..", or that contain "/" or
 * NUL. Replace rewrites the file through a ".tmp" file, which must not remain after it finishes.
 * Memory keeps at most 100 messages: it drops the oldest non-system messages and keeps the latest
 * system message in front.
 */
#include "openai/history/history.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "fakes/temp_dir.h"

namespace openai::history {
namespace {

namespace fs = std::filesystem;

// Builds a message with UserText and then overrides its role, so any role can carry plain text.
Message Say(std::string role, std::string text) {
  Message m = UserText(std::move(text));
  m.Role = std::move(role);
  return m;
}

std::vector<std::string> Texts(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const Message& m : messages) out.push_back(m.Role + ":" + m.Text());
  return out;
}

class FolderTest : public testing::Test {
 protected:
  void SetUp() override {
    auto made = Folder(dir_ / "hist");
    ASSERT_TRUE(made) << made.error().text();
    store_ = *made;
  }
  fakes::TempDir dir_;
  std::shared_ptr<Manager> store_;
};

TEST_F(FolderTest, UnboundAndBadSegments) {
  EXPECT_EQ(store_->Load().error().text(), "not binded");
  EXPECT_EQ(store_->Append({UserText("x")}).error().text(), "not binded");
  EXPECT_EQ(store_->Replace({}).error().text(), "not binded");
  EXPECT_EQ(store_->Bind({}).error().text(), "history.Folder: empty session path");
  // The three-argument constructor keeps the embedded NUL, which a C-string literal alone would
  // cut off.
  for (const std::string& bad : std::vector<std::string>{"..", ".", "a/b", "", std::string("a\0b", 3)}) {
    SCOPED_TRACE(bad);
    auto bound = store_->Bind({"u1", bad});
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error().text().rfind("history.Folder: invalid path segment", 0), 0u);
  }
  // A refused Bind creates no file, either under the folder or outside it.
  EXPECT_FALSE(fs::exists(dir_ / "hist/u1/...jsonl"));
  EXPECT_FALSE(fs::exists(dir_ / "..jsonl"));
  EXPECT_EQ(store_->Load().error().text(), "not binded") << "a refused Bind leaves the store as it was";
}

TEST_F(FolderTest, BindAppendLoadReplace) {
  const fs::path file = dir_ / "hist/u1/s1.jsonl";
  ASSERT_TRUE(store_->Bind({"u1", "s1"}));
  ASSERT_TRUE(fs::exists(file));
  // Bind creates the session file, empty, right away.
  EXPECT_EQ(fs::file_size(file), 0u);

  Message reply = Say("assistant", "a");
  reply.ID = "r1";
  reply.UnixSecs = 7;
  ASSERT_TRUE(store_->Append({UserText("q"), reply}));
  ASSERT_TRUE(store_->Bind({"u1", "s1"})) << "binding again keeps the file";
  auto loaded = store_->Load();
  ASSERT_TRUE(loaded) << loaded.error().text();
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[1], reply);
  // Keys are written in sorted order, one message per line, each ending in a newline. unix_secs is
  // written even when it is 0.
  EXPECT_EQ(fakes::TempDir::Read(file),
            "{\"content\":\"q\",\"role\":\"user\",\"unix_secs\":0}\n"
            "{\"content\":\"a\",\"id\":\"r1\",\"role\":\"assistant\",\"unix_secs\":7}\n");

  ASSERT_TRUE(store_->Replace({Say("system", "s"), UserText("1"), UserText("2")}));
  EXPECT_EQ(Texts(*store_->Load()), (std::vector<std::string>{"system:s", "user:1", "user:2"}));
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

  // Blank lines, and whitespace around a line, are skipped on Load.
  dir_.Write("hist/u1/s1.jsonl", "{\"role\":\"user\",\"content\":\"a\"}\n  \n\t{\"role\":\"user\",\"content\":\"b\"}  \n");
  EXPECT_EQ(Texts(*store_->Load()), (std::vector<std::string>{"user:a", "user:b"}));

  dir_.Write("hist/u1/s1.jsonl", "{\"role\":\"user\",\"content\":\"a\"}\n{\"role\":\"bot\"}\n");
  // One line with an unknown role fails the whole Load.
  EXPECT_EQ(store_->Load().error().text(), "invalid role: bot");

  fs::remove(file);
  // A missing session file loads as an empty history, not as an error.
  auto empty = store_->Load();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(FolderTest, FailedReplaceKeepsTheOldHistory) {
  ASSERT_TRUE(store_->Bind({"u", "s"}));
  ASSERT_TRUE(store_->Append({UserText("old")}));
  // A directory where the temporary file should be makes Replace fail before the real file is
  // touched.
  fs::create_directories(dir_ / "hist/u/s.jsonl.tmp");  // the temporary file cannot be opened
  EXPECT_FALSE(store_->Replace({UserText("new")}));
  EXPECT_EQ(Texts(*store_->Load()), std::vector<std::string>{"user:old"});
}

TEST(MemoryStore, Truncation) {
  auto users = [](int n, int from = 0) {
    std::vector<Message> out;
    for (int i = from; i < from + n; ++i) out.push_back(UserText(std::to_string(i)));
    return out;
  };
  struct Case {
    const char* name;
    std::vector<Message> first;
    std::vector<Message> appended;
    std::size_t size;
    std::string front, second, back;
  } cases[] = {
      {"system kept first", {Say("system", "s")}, users(101), 100, "system:s", "user:2", "user:100"},
      {"no system", {}, users(101), 100, "user:1", "user:2", "user:100"},
      {"under the cap", {Say("system", "s")}, users(99), 100, "system:s", "user:0", "user:98"},
      // Two system messages after the first user message: the later one goes
      // in front and all 99 others stay.
      {"system messages later", {UserText("first"), Say("system", "old")}, [&] {
         std::vector<Message> rest = users(98);
         rest.push_back(Say("system", "new"));
         return rest;
       }(), 100, "system:new", "user:first", "user:97"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = Memory();
    ASSERT_TRUE(store->Replace(c.first));
    ASSERT_TRUE(store->Append(c.appended));
    std::vector<std::string> got = Texts(*store->Load());
    ASSERT_EQ(got.size(), c.size);
    EXPECT_EQ(got.front(), c.front);
    EXPECT_EQ(got[1], c.second);
    EXPECT_EQ(got.back(), c.back);
  }

  // 101 messages with two system messages: the later system message replaces
  // the first one and every other message stays.
  std::vector<Message> list = {Say("system", "old")};
  // One old system message, 99 users and one new system message make 101 messages. After the later
  // system message takes the front, the last user kept is 98.
  for (Message& m : users(99)) list.push_back(m);
  list.push_back(Say("system", "new"));
  auto store = Memory();
  ASSERT_TRUE(store->Replace(list));
  std::vector<std::string> got = Texts(*store->Load());
  ASSERT_EQ(got.size(), 100u);
  EXPECT_EQ(got.front(), "system:new");
  EXPECT_EQ(got[1], "user:0");
  EXPECT_EQ(got.back(), "user:98");

  // Memory accepts any path when binding and then starts with an empty list.
  ASSERT_TRUE(store->Bind({"anything"}));
  EXPECT_TRUE(store->Load()->empty());
}

}  // namespace
}  // namespace openai::history
