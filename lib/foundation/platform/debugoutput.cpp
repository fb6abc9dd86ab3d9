/*
 * Copies log lines to the standard streams, as UTF-8 for the journal and in the local encoding for
 * the console, and flushes after each line so that none lingers in a stdio buffer.
 */
#include "debugoutput.h"

#include <cstdio>
#include <unistd.h>

bool Platform::hasConsole()
{
    return ::isatty(STDOUT_FILENO) == 1;
}

bool Platform::runsUnderJournal()
{
    return !qEnvironmentVariableIsEmpty("JOURNAL_STREAM") && !hasConsole();
}

void Platform::writeDebugOutput(const QString &line)
{
    if (!runsUnderJournal())
        return;
    const QByteArray bytes = line.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    std::fflush(stderr);
}

void Platform::writeConsole(const QString &line)
{
    const QByteArray bytes = line.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}
