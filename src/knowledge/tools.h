// The chat knowledge tools — search_knowledge, save_knowledge,
// list_products, product_documents — and the knowledge agent's
// read_db_schema.
//
// A chat tool turns its call into a KnowledgeRequest for the processor. The
// waiting tools give each request a reply queue with room for one answer and
// wait at most 30 s for it; the answer's text (or its error) goes back to the
// model, and a late answer lands in the abandoned queue and is discarded with
// it. save_knowledge waits for nothing and always answers that the note is
// queued; the outcome of the save is in the log and in knowledge_sources.
//
// Thread-safety: the tools are immutable values; calls may run on several
// chat-session threads at once, each with its own reply queue.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "knowledge/types.h"
#include "openai/tool/tool.h"

namespace knowledge {

inline constexpr std::chrono::seconds kRequestWait{30};

struct ToolOptions {
  // How long a waiting tool waits for its answer; tests shorten it.
  std::chrono::milliseconds wait = kRequestWait;
};

openai::tool::Tool NewKnowledgeSearchTool(std::shared_ptr<RequestSink> processor, ToolOptions options = {});
openai::tool::Tool NewSaveKnowledgeTool(std::shared_ptr<RequestSink> processor);
openai::tool::Tool NewListProductsTool(std::shared_ptr<RequestSink> processor, ToolOptions options = {});
openai::tool::Tool NewProductDocumentsTool(std::shared_ptr<RequestSink> processor, ToolOptions options = {});

// The four chat tools in the order the chat model is offered them:
// search_knowledge, save_knowledge, list_products, product_documents.
std::vector<openai::tool::Tool> ChatTools(std::shared_ptr<RequestSink> processor, ToolOptions options = {});

// read_db_schema: returns `text` unchanged on every call.
openai::tool::Tool NewReadSchemaTool(std::string text);

}  // namespace knowledge
