#pragma once

#include <QObject>
#include <QString>

class LocalServer;
class QIODevice;
class QLocalSocket;

// A source of frames from the LumoSoft imaging software.
class LumoSoftConnection : public QObject
{
    Q_OBJECT
public:
    explicit LumoSoftConnection(QObject *parent);

    virtual bool isListening() const = 0;

public Q_SLOTS:
    virtual void startListening() = 0;

Q_SIGNALS:
    // Received text that was thrown away.
    void bufferDropped(QString leftovers);

protected Q_SLOTS:
    virtual void readIncomingData(QIODevice *interface);
};

// The local socket (named pipe on Windows) that the imaging software writes
// its frames into.
class LocalLumoSoftConnection : public LumoSoftConnection
{
    Q_OBJECT
public:
    explicit LocalLumoSoftConnection(const QString &serverName = QStringLiteral("zvxconnector"),
                                     QObject *parent = nullptr);

    bool isListening() const override;

public Q_SLOTS:
    // Retries every 5000 ms until the socket listens.
    void startListening() override;

protected Q_SLOTS:
    void handleIncomingConnection(QLocalSocket *socket);

private:
    QString m_serverName;
    LocalServer *m_server;
};
