#pragma once

#include <QDateTime>
#include <QObject>

#include <functional>

class LoggerPrivate;

// Sends every log message of the process to one log file per program and
// local day in the configuration base directory, with copies to the console
// and the system's debug log. Destroying it leaves the handler installed.
class Logger : public QObject
{
    Q_OBJECT
public:
    explicit Logger(QObject *parent = nullptr);
    ~Logger() override;

    using Clock = std::function<QDateTime()>;
    // Replaces the time source (tests move the clock across days). An empty
    // function restores the system clock.
    static void setClock(Clock clock);

    // Path of the log file currently written to; empty when none is open.
    static QString currentFilePath();

    static constexpr int MaxLogAgeDays = 14;

private:
    LoggerPrivate *d;
};
