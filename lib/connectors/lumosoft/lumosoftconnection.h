#pragma once

#include "lumosoftdataframe.h"
#include "lumosoftframeparser.h"

#include "logburst.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QString>

#include <functional>

class LocalServer;
class QIODevice;
class QLocalSocket;
class QTimer;

// A source of frames from the LumoSoft imaging software. Every client has
// its own buffer and frame-wait timer, so clients writing at the same time
// never mix their bytes; a frame must be complete within the frame wait
// (5000 ms) of its first line. A client whose frame outgrows the maximum
// frame size (1 MiB) loses the frame and is disconnected.
//
// Frames are handed on in the order the clients came, each client's in the
// order written: the imaging software opens a client per frame, and when
// several wait at once an older frame handed on last would leave its device
// with outdated data. So the clients are read in rounds: a round takes what
// waited in each client when it began, client after client in the order
// they came. A round goes in bounded passes (a few chunks and frames, and
// a few tens of milliseconds of handing frames on), one in each turn of the
// event loop however many clients report input, so that one client writing
// without pause holds neither the connector nor the clients that came after
// it.
class LumoSoftConnection : public QObject
{
    Q_OBJECT
public:
    explicit LumoSoftConnection(QObject *parent);
    ~LumoSoftConnection() override;

    virtual bool isListening() const = 0;

    int frameWaitTimeoutInterval() const { return m_frameWaitMs; }

    // A clean stop writes what was read: takes no more clients, then reads
    // what waited in every client now (the rest of the round under way
    // first) and hands it on, clients in the order they came, without the
    // bounds of a pass but within deadlineMs. What the connector had taken
    // from its clients by then is handed on all the same; only what still
    // waits in the system's buffers is left. No input is read after it.
    void finishRound(int deadlineMs = FinishRoundMs);
    static constexpr int FinishRoundMs = 3000;

public Q_SLOTS:
    virtual void startListening() = 0;
    virtual void setFrameWaitTimeoutInterval(int msec);

Q_SIGNALS:
    // Received text that was thrown away.
    void bufferDropped(QString leftovers);
    void packageReceived(LumoSoftDataFrame package);

protected Q_SLOTS:
    // Reads what the client sent, after what every earlier client sent: a
    // pass of the current round.
    virtual void readIncomingData(QIODevice *interface);

protected:
    // A client that went away: an incomplete frame of it is dropped.
    void forgetClient(QIODevice *interface);
    // A client taken: idle from now on until it sends; it comes after every
    // client taken before.
    void clientConnected(QIODevice *interface);
    // A client that ended: what it left unread is read in its turn, then it
    // is forgotten and released.
    void clientEnded(QIODevice *interface);
    // Up to maxBytes of what the client sent and was not read yet; empty
    // when nothing waits.
    virtual QByteArray readWaiting(QIODevice *interface, qint64 maxBytes);
    // How many bytes of the client wait to be read.
    virtual qint64 waitingBytes(QIODevice *interface) const;
    // The client ended and was read to its end; it may go now.
    virtual void releaseClient(QIODevice *interface);
    // At a stop: no further client is taken.
    virtual void stopTakingClients() {}
    // The open client that sent nothing for the longest time, or none; with
    // how long it has been idle. Clients for which busy() holds, that ended
    // or whose read bytes wait to be handed on are passed over.
    QIODevice *idlestClient(const std::function<bool(QIODevice *)> &busy, qint64 *idleMs) const;
    // Clients that neither ended nor were closed.
    int openClientCount() const;

private:
    struct Client;
    // What one pass may still take.
    struct Budget
    {
        qint64 bytes;
        int frames;
        // Since the pass began: the frames' receivers take their time too.
        QElapsedTimer work;
        qint64 workNsecs;
        // Takes only what the connector holds already (a chunk read, Qt's
        // buffer), nothing more from the system's.
        bool heldOnly = false;

        bool spent() const { return frames <= 0 || work.nsecsElapsed() >= workNsecs; }
    };
    Client *clientFor(QIODevice *interface);
    void frameWaitTimedOut(QIODevice *interface);
    void dropBuffer(Client *client, const QString &why);
    // False when the client was closed.
    bool handleOutcome(QIODevice *interface, Client *client, const LumoSoftFrameParser::Outcome &outcome);
    void readPass();
    // True when the client's share of the round is read (or it went); false
    // when the budget ran out first.
    bool readClient(QIODevice *interface, Budget *budget);
    // Input of the client that a pass would read now.
    bool hasInput(QIODevice *interface, const Client *client) const;
    void releaseEndedClients();
    void scheduleNextPass();

    QHash<QIODevice *, Client *> m_clients;
    // The clients in the order they were taken (at most the client cap).
    QList<QIODevice *> m_arrivals;
    // A round is under way: later passes read the rest of its shares.
    bool m_roundOpen = false;
    bool m_reading = false;
    // A pass was asked for while one ran (a receiver of a frame turned the
    // event loop).
    bool m_readAgain = false;
    bool m_passQueued = false;
    // The round was finished at a stop: nothing is read any more.
    bool m_finished = false;
    int m_frameWaitMs;
    // Orders the clients by their last activity.
    quint64 m_activity = 0;
    // Any local user can send bad frames by the thousand.
    LogBurst m_badFrameLines;
};

// The local socket (named pipe on Windows) "zvxconnector" that the imaging
// software writes its frames into. It serves ZVXLUMOSOFTMAXCLIENTS clients
// (default 16) at once; when another one comes, the client idle longest is
// closed for it, so that silent clients cannot shut the imaging software
// out.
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

protected:
    // Qt's buffer of the socket first, then what the system holds for it:
    // a client accepted with its bytes already sent has no readyRead of its
    // own before the event loop's next turn.
    QByteArray readWaiting(QIODevice *interface, qint64 maxBytes) override;
    qint64 waitingBytes(QIODevice *interface) const override;
    void releaseClient(QIODevice *interface) override;
    void stopTakingClients() override;

private:
    // Every slot is taken and another client waits.
    void makeRoom();

    QString m_serverName;
    LocalServer *m_server;
};
