#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QUrl>

class QNetworkAccessManager;
class QNetworkReply;

// Sends GET requests to a device on the local network, one at a time, and
// retries those that fail at the network level. A request made while one
// is in flight (or waiting for its retry) is dropped: the owner polls again.
// Answers other than 2xx, and answers larger than the size limit, fail at
// once. The reply handed to response() and failed() is deleted afterwards.
class LocalRestRequestHandler : public QObject
{
    Q_OBJECT

public:
    static constexpr int Attempts = 5;
    static constexpr int RetryDelayMs = 1000;
    static constexpr qint64 SizeLimit = 1024 * 1024;
    static constexpr int TransferTimeoutMs = 15000;
    // The whole answer, however it trickles in.
    static constexpr int DeadlineMs = 30000;

    LocalRestRequestHandler(QNetworkAccessManager *manager, QObject *parent);

    void get(QUrl url);
    bool isBusy() const { return m_busy; }
    // Drops the request in flight and any pending retry; nothing is emitted
    // for them.
    void cancel();

    // Tests shorten the pause before a retry.
    void setRetryDelay(int ms) { m_retryDelayMs = ms; }

signals:
    void failed(QNetworkReply *reply);
    void response(QNetworkReply *reply, QByteArray data);

private:
    void send(const QUrl &url);
    void onFinished(QNetworkReply *reply);
    void finish(QNetworkReply *reply);

    QPointer<QNetworkReply> m_reply;
    quint64 m_generation = 0;
    bool m_busy = false;
    int m_attemptsLeft = Attempts;
    int m_retryDelayMs = RetryDelayMs;
    QNetworkAccessManager *m_manager;
};
