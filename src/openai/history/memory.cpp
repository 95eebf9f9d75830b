#include "openai/history/history.h"

namespace openai::history {
namespace {

class MemoryStore final : public Manager {
 public:
  act::Status Bind(const std::vector<std::string>&) override {
    messages_.clear();
    return {};
  }

  act::Result<std::vector<Message>> Load() override { return messages_; }

  act::Status Append(const std::vector<Message>& messages) override {
    messages_.insert(messages_.end(), messages.begin(), messages.end());
    truncate();
    return {};
  }

  act::Status Replace(const std::vector<Message>& messages) override {
    messages_ = messages;
    truncate();
    return {};
  }

 private:
  // Keeps the newest messages: the last system message stays first, earlier
  // system messages give way to it. A system message that follows other
  // messages is put in front of them, never in place of one (that would drop
  // a conversation message while the list is still within the cap).
  void truncate() {
    if (messages_.size() <= kMemoryCap) return;
    std::vector<Message> kept;
    kept.reserve(messages_.size());
    for (Message& m : messages_) {
      if (m.Role != kRoleSystem) {
        kept.push_back(std::move(m));
      } else if (!kept.empty() && kept.front().Role == kRoleSystem) {
        kept.front() = std::move(m);
      } else {
        kept.insert(kept.begin(), std::move(m));
      }
    }
    if (kept.size() <= kMemoryCap) {
      messages_ = std::move(kept);
      return;
    }
    std::vector<Message> out;
    out.reserve(kMemoryCap);
    std::size_t keep_last = kMemoryCap;
    if (kept.front().Role == kRoleSystem) {
      out.push_back(std::move(kept.front()));
      keep_last = kMemoryCap - 1;
    }
    for (std::size_t i = kept.size() - keep_last; i < kept.size(); ++i) out.push_back(std::move(kept[i]));
    messages_ = std::move(out);
  }

  std::vector<Message> messages_;
};

}  // namespace

std::shared_ptr<Manager> Memory() { return std::make_shared<MemoryStore>(); }

}  // namespace openai::history
