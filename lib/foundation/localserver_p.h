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

    // Enables the listening socket's notifier when the gate lets clients in,
    // and at the cap while a waiting client is to be reported.
    void updateNotifier(bool accepting);

    QString name;
    QPointer<LocalListeningSocket> server;
    AcceptGate *gate;
    bool reportWaiting = false;
    bool countUntilDeleted = false;
    // Why the last listen failed; empty and 0 after a successful one.
    QString errorString;
    int error = 0;
    LocalServer *q_ptr;

public Q_SLOTS:
    void acceptNewConnections();
    void listenerReadable();
};
