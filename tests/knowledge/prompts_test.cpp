// The shipped prompts: the knowledge prompt carries the schema reference the
// binary embeds (one source of truth: regenerate cfg/knowledge_prompt.txt
// from its head and src/store/db_schema.md when either changes), and the
// chat prompt covers every knowledge tool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/temp_dir.h"
#include "store/schema.h"

namespace {

std::string Shipped(const std::string& name) {
  return fakes::TempDir::Read(std::string(VELA_SOURCE_DIR) + "/cfg/" + name);
}

TEST(ShippedPrompts, KnowledgePromptEndsWithTheSchemaReference) {
  const std::string prompt = Shipped("knowledge_prompt.txt");
  const std::string_view reference = store::EmbeddedSchemaReference();
  ASSERT_FALSE(reference.empty());
  ASSERT_GT(prompt.size(), reference.size());
  EXPECT_EQ(std::string_view(prompt).substr(prompt.size() - reference.size()), reference)
      << "cfg/knowledge_prompt.txt no longer ends with src/store/db_schema.md";
  for (const char* part : {"raw/", "entities/", "concepts/", "topics/", "index.md", "log.md", "wiki_pages", "wiki_index",
                           "knowledge_doc_links"}) {
    EXPECT_THAT(prompt.substr(0, prompt.size() - reference.size()), ::testing::HasSubstr(part));
  }
}

TEST(ShippedPrompts, ChatPromptNamesEveryKnowledgeTool) {
  const std::string prompt = Shipped("system_prompt.txt");
  for (const char* tool : {"search_knowledge", "save_knowledge", "list_products", "product_documents"}) {
    EXPECT_THAT(prompt, ::testing::HasSubstr(tool));
  }
}

}  // namespace
