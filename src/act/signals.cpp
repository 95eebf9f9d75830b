#include "act/signals.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

namespace act {
namespace {

std::stop_source& Source() {
  static std::stop_source source;
  return source;
}

// Owns the thread that waits for the stop signals. SIGUSR2 is its private
// wake-up so that it can be joined at exit.
class Watcher {
 public:
  explicit Watcher(sigset_t set)
      : thread_([this, set] {
          int sig = 0;
          while (sigwait(&set, &sig) == 0) {
            if (stopping_) return;
            if (sig == SIGINT || sig == SIGTERM) {
              Source().request_stop();
            }
          }
        }) {}
  ~Watcher() {
    stopping_ = true;
    pthread_kill(thread_.native_handle(), SIGUSR2);
  }

 private:
  std::atomic<bool> stopping_{false};
  std::jthread thread_;
};

}  // namespace

void InstallStopSignals() {
  static std::once_flag once;
  static std::unique_ptr<Watcher> watcher;
  std::call_once(once, [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    watcher = std::make_unique<Watcher>(set);
  });
}

std::stop_token StopSignalToken() { return Source().get_token(); }

}  // namespace act
