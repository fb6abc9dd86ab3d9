#pragma once

#include "platform/locallistener.h"

#include <QObject>
#include <QPointer>

class AcceptGate;
class LocalServer;
class QSocketNotifier;

// The listening socket; the accepted clients are its children.
class LocalListeningSocket : public QObject
{
    Q_OBJECT
public:
    LocalListeningSocket(const Platform::LocalListener &listener, QObject *parent);
    ~LocalListeningSocket() override;

    Platform::LocalListener listener;
    QSocketNotifier *notifier;
    bool closing = false;
};

class LocalServerPrivate : public QObject
{
    Q_OBJECT
public:
    LocalServerPrivate(const QString &name, LocalServer *q);

    QString name;
    QPointer<LocalListeningSocket> server;
    AcceptGate *gate;
    // Why the last listen failed; empty and 0 after a successful one.
    QString errorString;
    int error = 0;
    LocalServer *q_ptr;

public Q_SLOTS:
    void acceptNewConnections();
};
