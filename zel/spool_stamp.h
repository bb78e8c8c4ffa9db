// A spool's look from outside, taken without opening the database, so that a hook run can tell
// that nothing was written to it since a run found nothing pending in it.
#pragma once

#include <filesystem>
#include <string>

namespace zel {

// For the database, its write-ahead log and its rollback journal: what each entry is, its size,
// its modification time and its first bytes (the database header, whose change counter every
// commit in the journal's mode moves, and the log header, whose salts change whenever the log
// starts again from its beginning). Any SQLite writer's commit changes it: in the log's mode it
// appends to the log or starts it again, in the journal's mode it rewrites the header. Empty when
// it cannot be taken, a rollback journal exists (only SQLite can tell what that one holds), or a
// file was modified within a coarse clock tick of now (a later commit in that tick could leave it
// looking the same); the empty stamp vouches for nothing.
std::string spool_stamp(const std::filesystem::path& spool_file);

// True when `stamp` (not empty) was taken while the database itself was missing.
bool stamp_shows_no_spool(const std::string& stamp);

}  // namespace zel
