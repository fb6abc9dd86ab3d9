/*
 * Keeps the shell's arguments and service name and drives its application directly or through a
 * ServiceController.
 */
#pragma once

#include <QObject>
#include <QString>

class ServiceBase;

class ServiceBasePrivate : public QObject
{
    Q_OBJECT
public:
    ServiceBasePrivate(int argc, char **argv, const QString &serviceName, ServiceBase *q);

    int runDirect();
    int runService();

    int argc;
    char **argv;
    QString serviceName;
    ServiceBase *q_ptr;
};
