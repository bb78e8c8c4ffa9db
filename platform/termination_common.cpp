#include <map>
#include <mutex>
#include <utility>

#include "platform/termination.h"

namespace platform {
namespace {

struct Registration {
  CleanupStage stage;
  std::function<void()> cleanup;
};

struct Registry {
  std::mutex mutex;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, Registration> entries;
};

// Never destroyed: the watcher may run cleanups while static destructors would run.
Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

}  // namespace

TerminationCleanup::TerminationCleanup(CleanupStage stage, std::function<void()> cleanup)
    : TerminationCleanup(stage, std::move(cleanup), [] {}) {}

TerminationCleanup::TerminationCleanup(CleanupStage stage, std::function<void()> cleanup,
                                       const std::function<void()>& start) {
  Registry& all = registry();
  std::lock_guard lock(all.mutex);
  start();
  id_ = all.next_id++;
  all.entries.emplace(id_, Registration{stage, std::move(cleanup)});
}

TerminationCleanup::~TerminationCleanup() {
  Registry& all = registry();
  std::lock_guard lock(all.mutex);
  all.entries.erase(id_);
}

namespace detail {

void run_termination_cleanups() noexcept {
  Registry& all = registry();
  // Held until the process ends: nothing registered or released can race the cleanups.
  all.mutex.lock();
  for (CleanupStage stage : {CleanupStage::EndProcesses, CleanupStage::RemoveFiles}) {
    for (auto& [id, entry] : all.entries) {
      if (entry.stage != stage) continue;
      try {
        entry.cleanup();
      } catch (...) {  // one failed cleanup must not keep the others from running
      }
    }
  }
}

}  // namespace detail
}  // namespace platform
