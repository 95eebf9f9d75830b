/*
 * Fills in missing page embeddings: loads the configuration, opens and pings the database without
 * applying the schema, lists the pages without embeddings oldest first, and embeds each one while
 * a progress bar advances.
 */
#include <cstdio>

#include "act/assert.h"
#include "act/log.h"
#include "cli/app.h"
#include "act/progress.h"
#include "config/config.h"
#include "embedding/backfill.h"
#include "embedding/embedding.h"
#include "store/db.h"

namespace cli {

act::Status backfillEmbeddingsAction(const std::string& config_path) {
  return act::CatchResult([&]() -> act::Status {
    const config::Config cfg = act::Ensure(config::LoadConfig(config_path));
    act::Log("Loading config from: {}", cfg.file);
    // An empty model name stops the command before the database is opened.
    if (cfg.Embedding.Model.empty()) {
      return act::Fail(act::Error("embedding 未配置（model 为空），请在配置文件中设置 embedding.model"));
    }

    // The schema is not applied: the command only fills vectors in.
    auto opened = store::DB::Open(cfg.Database.Path);
    if (!opened) return act::Fail(opened.error());
    std::shared_ptr<store::DB> db = *opened;
    if (auto st = db->Ping(); !st) return act::Fail(act::Errorf("数据库连接失败: {}", st.error()));
    act::Log("Database opened: {}", cfg.Database.Path);

    embedding::EmbeddingService service(cfg, db);
    auto pages = embedding::PagesWithoutEmbeddingsOldestFirst(*db, cfg);
    if (!pages) return act::Fail(pages.error());
    // Having nothing to do counts as success.
    if (pages->empty()) {
      act::Log("所有页面已生成向量嵌入，无需处理");
      return {};
    }

    const std::size_t total = pages->size();
    act::Log("找到 {} 个页面需要生成向量嵌入", total);
    act::ProgressBar bar("生成向量", total);
    std::size_t failed = 0;
    for (std::size_t k = 0; k < total; ++k) {
      const embedding::WikiPageRef& page = (*pages)[k];
      act::Log("[{}/{}] 正在处理: {} ({})", k + 1, total, page.ID, page.Title);
      // A failed page is counted and the loop goes on, so one failure never stops the remaining
      // pages.
      if (!embedding::generatePageEmbedding(service, page.ID, page.Title, page.FilePath)) ++failed;
      bar.Step();
    }
    bar.Finish();
    act::Log("向量嵌入生成完成，共处理 {} 个页面", total);
    // The failure count is printed only while the bar reports active; the command returns success
    // either way.
    if (failed > 0 && bar.active()) std::fprintf(stderr, "%zu 个页面失败，详见日志\n", failed);
    return {};
  });
}

}  // namespace cli
