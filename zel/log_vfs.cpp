#include "zel/log_vfs.h"

#include <sqlite3.h>

#include "platform/directories.h"

namespace zel {
namespace {

// The log's header: a log at least this long has had a commit, which synced its directory entry.
constexpr sqlite3_int64 log_header_bytes = 32;

sqlite3_int64 file_size(sqlite3_file* file) {
  sqlite3_int64 size = 0;
  return file->pMethods->xFileSize(file, &size) == SQLITE_OK ? size : 0;
}

// SQLite asks to create the log on every open, and a log opened with "create" has its directory
// synced at the connection's first commit: since every run of the tool is a new connection, every
// deliver paid two syncs (log and directory). A log that already holds a commit has a durable
// directory entry (the commit that wrote its header synced it), so it is opened without "create"
// and a commit costs one sync. A missing or empty log (new, or cut back by a checkpoint) is opened
// as SQLite asks, directory sync included.
int open_existing_log_plainly(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* base = static_cast<sqlite3_vfs*>(vfs->pAppData);
  const bool log = (flags & SQLITE_OPEN_WAL) != 0 && (flags & SQLITE_OPEN_CREATE) != 0;
  if (log && base->xOpen(base, name, file, flags & ~SQLITE_OPEN_CREATE, out_flags) == SQLITE_OK) {
    if (file_size(file) >= log_header_bytes) return SQLITE_OK;
    file->pMethods->xClose(file);
    file->pMethods = nullptr;
  }
  return base->xOpen(base, name, file, flags, out_flags);
}

sqlite3_vfs* register_spool_vfs() {
  // The layer that takes the platform's native form of a path (any length on Windows).
  sqlite3_vfs* base = sqlite3_vfs_find(platform::sqlite_vfs_for_native_paths());
  if (base == nullptr) return nullptr;
  static sqlite3_vfs spool_vfs = *base;
  spool_vfs.zName = "zel-spool";
  spool_vfs.pAppData = base;
  spool_vfs.xOpen = open_existing_log_plainly;
  spool_vfs.pNext = nullptr;
  return sqlite3_vfs_register(&spool_vfs, 0) == SQLITE_OK ? &spool_vfs : nullptr;
}

}  // namespace

const char* spool_vfs_name() {
  static sqlite3_vfs* const registered = register_spool_vfs();
  return registered ? registered->zName : nullptr;
}

}  // namespace zel
