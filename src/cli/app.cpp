/*
 * Builds the vela command table with CLI11, parses the arguments and dispatches to one action; the
 * help command and parse errors are answered here, and a failed action becomes exit status 1.
 */
#include "cli/app.h"

#include <iostream>

#include <CLI/CLI.hpp>

namespace cli {

int RunApp(int argc, char** argv) {
  CLI::App app("Corvina-知识库", "vela");
  app.set_help_all_flag("--help-all", "显示全部帮助");
  std::string config_path = "config.yaml";
  app.add_option("-c,--config", config_path, "配置文件路径")->capture_default_str();

  CLI::App* serve = app.add_subcommand("serve", "启动服务");
  CLI::App* version = app.add_subcommand("version", "显示版本信息");
  CLI::App* backfill_doc_links =
      app.add_subcommand("backfill-doc-links", "补关联文档与产品页面（基于标题关键词匹配）");
  CLI::App* backfill_embeddings =
      app.add_subcommand("backfill-embeddings", "为所有现有 wiki 页面生成向量嵌入，补齐向量检索数据");
  CLI::App* help = app.add_subcommand("help", "显示命令列表或某个命令的帮助");
  std::string help_topic;
  help->add_option("command", help_topic, "命令名");
  // At most one subcommand may be given; with none, the dispatch below falls through to serve.
  app.require_subcommand(0, 1);
  // Further commands (maintenance) register themselves here as they are added.

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 prints the help or parse error and returns its exit code.
    return app.exit(e);
  }

  act::Status status;
  if (*help) {
    if (!help_topic.empty()) {
      try {
        // get_subcommand throws OptionNotFound for an unknown name, which gives exit status 3.
        std::cout << app.get_subcommand(help_topic)->help();
        return 0;
      } catch (const CLI::OptionNotFound&) {
        std::cerr << "No help topic for '" << help_topic << "'\n";
        return 3;
      }
    }
    std::cout << app.help();
    return 0;
  }
  if (*version) {
    status = versionAction();
  } else if (*backfill_doc_links) {
    status = backfillDocLinksAction(config_path);
  } else if (*backfill_embeddings) {
    status = backfillEmbeddingsAction(config_path);
  } else {
    (void)serve;  // serve is also the default command
    status = serveAction(config_path);
  }
  // Only a failed action status reaches standard error.
  if (!status) {
    std::cerr << "ERROR: " << status.error().text() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace cli
