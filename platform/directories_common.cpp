/*
 * Removes a tree depth first by recursion: entry_status picks the case, list_directory supplies
 * the children, and remove_entry takes a directory only once they are gone, since it removes only
 * empty ones.
 */
#include "platform/directories.h"

#include "platform/state_entries.h"

namespace platform {

TreeRemoval remove_tree(const std::filesystem::path& path) {
  const EntryStatus status = entry_status(path);
  if (status.error) return {status.error, path};
  if (status.kind == EntryKind::missing) return {};
  if (status.kind == EntryKind::directory) {  // a link is removed itself, never entered
    auto [entries, error] = list_directory(path);
    if (error) return {error, path};
    for (const auto& entry : entries) {
      if (auto removal = remove_tree(entry); removal.error) return removal;
    }
  }
  if (const auto error = remove_entry(path)) return {error, path};
  return {};
}

}  // namespace platform
