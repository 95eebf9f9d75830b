#include "ingest/source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "ingest/git_scanner.h"
#include "ingest_env.h"

namespace {

using namespace ingest_test;
using namespace std::chrono_literals;

TEST(Source, HashIsLowerHexSHA256OfRegularFilesOnly) {
  IngestEnv env;
  fs::path file = env.dir.Write("abc.txt", "abc");
  auto hash = ingest::calculateFileHash(file.string());
  ASSERT_TRUE(hash) << hash.error().text();
  EXPECT_EQ(*hash, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // A FIFO with no writer would block a plain read for ever; a link is not
  // followed, whatever it points to.
  fs::path fifo = env.dir / "pipe.md";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  fs::create_symlink(file, env.dir / "link.md");
  auto start = std::chrono::steady_clock::now();
  auto from_fifo = ingest::calculateFileHash(fifo.string());
  auto from_link = ingest::calculateFileHash((env.dir / "link.md").string());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(from_fifo);
  EXPECT_EQ(from_fifo.error().text(), "open " + fifo.string() + ": not a regular file");
  ASSERT_FALSE(from_link);
  EXPECT_NE(from_link.error().text().find("too many levels of symbolic links"), std::string::npos)
      << from_link.error().text();
  EXPECT_FALSE(ingest::calculateFileHash((env.dir / "missing").string()));
}

TEST(Source, IdsFromModificationTime) {
  EXPECT_EQ(ingest::sourceID("doc", {1700000000, 123456789}), "doc-1700000000789");
  EXPECT_EQ(ingest::sourceID("git", {1700000000, 5}), "git-17000000005");
  EXPECT_EQ(ingest::sourceID("git", {1700000000, 1000}), "git-17000000000");
}

TEST(Source, ClaimAddsASuffixOnlyWhenTheIdIsTaken) {
  IngestEnv env;
  const fs::path parent = env.Wiki("raw/document");
  auto claim = [&](const std::string& id, std::vector<std::string> own = {"a.pdf", "a.md"}) {
    return ingest::SourceIDClaim(*env.db, id, parent, own).id();
  };
  EXPECT_EQ(claim("doc-1"), "doc-1");
  // A failed attempt at the same file left its own files: the id stays.
  fs::create_directories(parent / "doc-1");
  env.dir.Write("wiki/raw/document/doc-1/a.pdf", "x");
  EXPECT_EQ(claim("doc-1"), "doc-1");
  // Another source's file in the directory: the next free suffix.
  EXPECT_EQ(claim("doc-1", {"b.pdf", "b.md"}), "doc-1-2");
  // A row with the id, and one with the first suffix.
  ASSERT_TRUE(env.db->Exec("INSERT INTO knowledge_sources (id, type) VALUES ('doc-1', 'document')"));
  ASSERT_TRUE(env.db->Exec("INSERT INTO knowledge_sources (id, type) VALUES ('doc-1-2', 'document')"));
  EXPECT_EQ(claim("doc-1"), "doc-1-3");
  // Ids whose text merely starts alike are no suffixes of this one.
  ASSERT_TRUE(env.db->Exec("INSERT INTO knowledge_sources (id, type) VALUES ('doc-12', 'document')"));
  EXPECT_EQ(claim("doc-12"), "doc-12-2");
  // Claims alive at the same time never share an id.
  ingest::SourceIDClaim first(*env.db, "doc-7", parent, {});
  ingest::SourceIDClaim second(*env.db, "doc-7", parent, {});
  EXPECT_EQ(first.id(), "doc-7");
  EXPECT_EQ(second.id(), "doc-7-2");
}

TEST(Source, CredentialsMasked) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"https://user:token@host/org/repo.git", "https://user:xxxxx@host/org/repo.git"},
      {"fatal: unable to access 'https://bob:s3cr:et@git.example.org/x/': 403",
       "fatal: unable to access 'https://bob:xxxxx@git.example.org/x/': 403"},
      {"https://ghp_abc123@github.example/org/repo", "https://xxxxx@github.example/org/repo"},
      {"ssh://git@host/org/repo.git", "ssh://git@host/org/repo.git"},
      {"https://host/org/repo.git", "https://host/org/repo.git"},
      {"a https://a:b@h1/x and http://c:d@h2", "a https://a:xxxxx@h1/x and http://c:xxxxx@h2"},
      {"/srv/git/docs.git", "/srv/git/docs.git"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ingest::MaskCredentials(c.in), c.want);
  }
}

TEST(Source, RepoNames) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"https://host/org/docs.git", "docs"},
      {"https://host/org/docs", "docs"},
      {"/srv/git/docs.git", "docs"},
      {"docs", "docs"},
      {".git", ""},
      {"https://host/org/", ""},
      {"https://host/..", ""},
      {"https://host/...git", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(ingest::extractRepoName(c.url), c.want);
  }
}

}  // namespace
