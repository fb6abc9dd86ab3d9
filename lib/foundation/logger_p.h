/*
 * Its constructor opens the log file, then installs the message handler.
 */
#pragma once

#include <QObject>

class Logger;

class LoggerPrivate : public QObject
{
    Q_OBJECT
public:
    explicit LoggerPrivate(Logger *q);

    static QString messagePattern();

private:
    Logger *q_ptr;
};
