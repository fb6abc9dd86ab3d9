#pragma once

#include "zvxnotice.h"

#include <QObject>
#include <QPointer>

class QLocalSocket;

// The connector's end of the link to the tray notifier on the local socket
// "ZorvexConnector": one notifier connection at a time, its notices turned
// into signals, the cloud and worst thing states written back.
class NotifierInterface : public QObject
{
    Q_OBJECT
public:
    explicit NotifierInterface(QObject *parent);
    ~NotifierInterface() override;

    void send(const ZVXNotice &notice);

Q_SIGNALS:
    void signOutRequested();
    void cloudStateRequested();
    void worstThingStateRequested();
    void loginSequenceStarted(QString state, QString challenge);

public Q_SLOTS:
    // Replaces the connection held so far.
    void setNotifierConnection(QLocalSocket *notifier);
    void sendCloudState(bool isConnected, bool isAuth, bool isRefreshTokenEmpty);
    void sendWorstThingState(QString state);

private Q_SLOTS:
    void handleMessage();

private:
    void onDisconnected();
    void onError();

    QPointer<QLocalSocket> m_notifier;
};
