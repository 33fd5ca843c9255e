#pragma once
// The commands other than serving, each on the database file DB_PATH names, beside a service
// that may be running on it. Each returns the process's exit status and writes its failure, in
// one line, to standard error.

#include "app/command_line.hpp"

namespace vantrel::app {

// backup DEST: the online copy and its integrity check. 0, or 1 with the reason.
int runBackup(const CommandLine& line);

// import actuals|budgets FILE: the file as the body of POST /api/v1/{actuals,budgets}/batch
// (text/csv, with --mode and --dry-run as its query), served by the service's own router over
// the database; its JSON answer goes to standard output. 0 when stored (or checked, with
// --dry-run), 1 when rejected (422, the row errors in the answer) or failed, 2 for a file or
// option the endpoint refuses as a request (400).
int runImport(const CommandLine& line);

// export actuals|budgets: GET /api/v1/{actuals,budgets}?format=csv with the filters as its
// query, streamed to standard output. 0; 2 for a filter the endpoint refuses (400); else 1.
int runExport(const CommandLine& line);

// check: the integrity check and the schema version. 0 when intact, 1 when damaged or the file
// cannot be read.
int runCheck(const CommandLine& line);

}  // namespace vantrel::app
