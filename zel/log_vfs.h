// The spool's access to the file system: SQLite's own, except that opening an existing write-ahead
// log does not cost a second sync per commit.
#pragma once

namespace zel {

// The name of SQLite's default file layer with that one change, registered on first use; null when
// it cannot be registered (the default layer is then used).
const char* spool_vfs_name();

}  // namespace zel
