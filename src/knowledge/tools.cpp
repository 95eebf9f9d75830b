/*
 * Builds the chat model's knowledge tools and the schema tool. Each chat tool reads its arguments
 * from the model's JSON, packs them into a KnowledgeRequest and hands it to the shared
 * RequestSink. The search, list and document-list tools then block in Ask until an answer arrives,
 * the stop token fires or ToolOptions::wait runs out. The save tool submits and returns at once,
 * without a reply queue. The schema tool uses no sink and returns its fixed text.
 */
#include "knowledge/tools.h"

#include <nlohmann/json.hpp>

namespace knowledge {

namespace tool = openai::tool;

namespace {

std::int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Submits the request and waits for its one answer.
act::Result<std::string> Ask(std::stop_token stop, RequestSink& sink, std::shared_ptr<KnowledgeRequest> request,
                             std::chrono::milliseconds wait, std::string_view timeoutText) {
  // The queue is attached before submitting, so the processor always has a place to deliver to;
  // its one slot lets that delivery succeed without blocking even after this call has given up.
  auto reply = std::make_shared<ReplyQueue>(1);
  request->ReplyTo = reply;
  sink.SubmitRequest(std::move(request));
  // An empty result means either the wait ran out or the stop token fired; the stop check below
  // tells them apart, so a cancellation that coincides with the timeout is reported as canceled.
  std::optional<KnowledgeResponse> answer = reply->ReceiveFor(wait, stop);
  if (!answer) {
    if (stop.stop_requested()) return act::Fail(act::Error("context canceled", std::string(act::kCanceled)));
    return act::Fail(act::Error(std::string(timeoutText), std::string(act::kTimeout)));
  }
  // A failed answer becomes an error with the handler's text and no code, so the model sees the
  // handler's reason, not a timeout.
  if (!answer->Success) return act::Fail(act::Error(answer->Error));
  return answer->Result;
}

// Produces, for example, ID "search-<nanoseconds since the epoch>" and Type "search"; ReplyTo
// stays empty until Ask sets it.
std::shared_ptr<KnowledgeRequest> NewRequest(std::string_view prefix, std::string_view type, nlohmann::json params) {
  auto r = std::make_shared<KnowledgeRequest>();
  r->ID = fmt::format("{}-{}", prefix, UnixNanos());
  r->Type = std::string(type);
  r->Params = std::move(params);
  return r;
}

}  // namespace

tool::Tool NewKnowledgeSearchTool(std::shared_ptr<RequestSink> processor, ToolOptions options) {
  return tool::New("search_knowledge",
                   "搜索知识库，查找与问题相关的信息。当用户询问特定知识、概念、实体或主题时使用此工具。")
      .Params(tool::String("query").Desc("搜索关键词或问题").Required(),
              tool::Int("limit").Desc("返回结果数量，默认5"))
      .Func([processor, options](std::stop_token stop, const nlohmann::json& args) -> act::Result<std::string> {
        // limit is forwarded exactly as read; unlike the list tool, no default is applied here.
        auto request = NewRequest("search", kRequestSearch,
                                  {{"query", tool::arg::String(args, "query")},
                                   {"limit", tool::arg::Int(args, "limit")}});
        return Ask(stop, *processor, std::move(request), options.wait, "搜索请求超时");
      });
}

tool::Tool NewSaveKnowledgeTool(std::shared_ptr<RequestSink> processor) {
  return tool::New("save_knowledge",
                   "保存新知识到知识库。仅当用户主动提供新信息并要求记录时使用此工具，典型触发词：'记录一下'、'记住'、"
                   "'保存到知识库'。注意：用户询问保存状态（如'保存好了吗'）、询问如何保存、或谈论保存功能时不要调用此工具。")
      .Params(tool::String("category").Desc("知识分类：entity(实体/产品), concept(概念), topic(主题)").Required(),
              tool::String("title").Desc("知识标题").Required(),
              tool::String("content").Desc("知识内容详细描述").Required(),
              tool::String("tags").Desc("标签，逗号分隔"))
      .Func([processor](const nlohmann::json& args) -> act::Result<std::string> {
        const std::string title = tool::arg::String(args, "title");
        // No ReplyTo is set and nothing waits, so the model is told the note is queued even if the
        // sink drops the request.
        processor->SubmitRequest(NewRequest("save", kRequestSave,
                                            {{"category", tool::arg::String(args, "category")},
                                             {"title", title},
                                             {"content", tool::arg::String(args, "content")},
                                             {"tags", tool::arg::String(args, "tags")}}));
        return fmt::format("知识「{}」已进入处理队列，我会尽快帮您整理到知识库中，请稍后查看。", title);
      });
}

tool::Tool NewListProductsTool(std::shared_ptr<RequestSink> processor, ToolOptions options) {
  return tool::New("list_products",
                   "列出知识库中的所有产品知识列表，支持按产品名称筛选和分页。返回JSON数组。请将结果以 Markdown "
                   "表格格式展示，表格列为：产品名称 | 文档数量。产品名称列使用可点击的 HTML 链接，格式：<a href=\"#\" "
                   "onclick=\"createMesg('产品名称')\">产品名称</a>，并附上页码信息。")
      .Params(tool::String("product").Desc("产品名称关键词，不传则列出所有产品"),
              tool::Int("page").Desc("页码，从1开始，默认1"), tool::Int("page_size").Desc("每页数量，默认20"))
      .Func([processor, options](std::stop_token stop, const nlohmann::json& args) -> act::Result<std::string> {
        // Non-positive values are replaced before sending: page -2 with page_size 0 is sent as
        // page 1 with page_size 20.
        std::int64_t page = tool::arg::Int(args, "page");
        if (page <= 0) page = 1;
        std::int64_t pageSize = tool::arg::Int(args, "page_size");
        if (pageSize <= 0) pageSize = 20;
        auto request = NewRequest(
            "list", kRequestList,
            {{"product", tool::arg::String(args, "product")}, {"page", page}, {"page_size", pageSize}});
        return Ask(stop, *processor, std::move(request), options.wait, "查询产品列表超时");
      });
}

tool::Tool NewProductDocumentsTool(std::shared_ptr<RequestSink> processor, ToolOptions options) {
  return tool::New("product_documents",
                   "列出某个产品的所有关联文档。返回JSON数组，每项包含 download_url（完整下载链接）。请将结果以 "
                   "Markdown 表格格式展示，表格列为：文档名 | 类型 | 下载。下载列展示为 Markdown "
                   "链接：[下载](download_url)。download_url 为空时下载列留空。不要读文件内容，直接展示表格即可。")
      .Params(tool::String("slug").Desc("产品 slug（从 list_products 返回结果中获取）").Required())
      .Func([processor, options](std::stop_token stop, const nlohmann::json& args) -> act::Result<std::string> {
        // The id prefix is "doclist" while Type is kRequestDocList; handling follows Type, not the
        // id.
        auto request = NewRequest("doclist", kRequestDocList, {{"slug", tool::arg::String(args, "slug")}});
        return Ask(stop, *processor, std::move(request), options.wait, "查询产品文档列表超时");
      });
}

std::vector<tool::Tool> ChatTools(std::shared_ptr<RequestSink> processor, ToolOptions options) {
  return {NewKnowledgeSearchTool(processor, options), NewSaveKnowledgeTool(processor),
          NewListProductsTool(processor, options), NewProductDocumentsTool(processor, options)};
}

// text is moved into the closure once, and each call returns a copy, so the stored text never
// changes.
tool::Tool NewReadSchemaTool(std::string text) {
  return tool::New("read_db_schema",
                   "读取标准数据库 Schema 定义。在任何数据库操作（查询或写入）之前调用此工具，获取完整的表结构、字段定义、"
                   "约束条件和关联关系。所有 LLM 必须以此为准生成 SQL 语句。")
      .Func([text = std::move(text)]() -> act::Result<std::string> { return text; });
}

}  // namespace knowledge
