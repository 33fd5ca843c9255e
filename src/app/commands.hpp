#pragma once
// The commands other than serving, each on the database file DB_PATH names, beside a service
// that may be running on it. Each returns the process's exit status and writes its failure, in
// one line, to standard error.

#include "app/command_line.hpp"

namespace vantrel::app {

// backup DEST: the online copy and its integrity check. 0, or 1 with the reason.
int runBackup(const CommandLine& line);

// check: the integrity check and the schema version. 0 when intact, 1 when damaged or the file
// cannot be read.
int runCheck(const CommandLine& line);

}  // namespace vantrel::app
