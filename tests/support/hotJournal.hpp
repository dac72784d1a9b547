// A writer that dies inside its transaction, made with the sqlite3 shell: it changes the index file,
// keeps the old pages in repo.db-journal and is killed before it commits or rolls back. The next
// connection that reads the file rolls the change back, so the file's bytes are not its committed state.
#pragma once

#include <string>

namespace kolv::testing {

// Leaves a hot journal beside the index `db`, which must have a `packages` table. Fails the test when
// the shell did not leave one.
void leaveHotJournal(const std::string& db);

// Returns the SHA-256 of the committed state of `db`: the sqlite3 shell reads it first, which rolls a
// hot journal back.
std::string committedSha256(const std::string& db);

}  // namespace kolv::testing
