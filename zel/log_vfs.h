// The spool's access to the file system: SQLite's own, except that opening an existing write-ahead
// log does not cost a second sync per commit.
#pragma once

namespace zel {

// The name of the platform's SQLite file layer (see platform::sqlite_vfs_for_native_paths) with that one change, registered on first use; null when
// it cannot be registered (the default layer is then used).
const char* spool_vfs_name();

}  // namespace zel
