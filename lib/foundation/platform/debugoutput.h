#pragma once

#include <QString>

// Where the copies of log lines go besides the log file.
namespace Platform {

// True when standard output is a terminal: log lines are echoed there.
bool hasConsole();
// True when the service manager's journal collects standard error and no
// terminal is attached: log lines go to standard error for the journal.
bool runsUnderJournal();

// The copy for the system's debug log (the journal here). The line ends with
// a line break already.
void writeDebugOutput(const QString &line);
// The copy for the console. The line ends with a line break already.
void writeConsole(const QString &line);

} // namespace Platform
