// Serves ROOT on 127.0.0.1:PORT with the document server until SIGINT or
// SIGTERM. Usage: docserver_bench_server ROOT PORT [THREADS]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "docserver/server.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ROOT PORT [THREADS]\n", argv[0]);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // the server's threads inherit the mask

  config::Config cfg;
  cfg.WikiRoot = argv[1];
  docserver::Options options;
  options.host = "127.0.0.1";
  options.port = static_cast<std::uint16_t>(std::stoi(argv[2]));
  if (argc > 3) options.threads = static_cast<unsigned>(std::stoi(argv[3]));
  options.max_connections = 1024;
  auto server = docserver::StartDocServer(cfg, options);
  if (!server || !server->listening()) return 1;
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
