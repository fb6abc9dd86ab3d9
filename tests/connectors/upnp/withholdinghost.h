#pragma once

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <atomic>
#include <memory>

// An HTTP server on a thread of its own that holds every request
// unanswered until told to answer; then it answers each, the held ones and
// all later ones, with an authentication challenge (401, Basic). Its
// answers go out while the test's thread does something else.
class WithholdingHost
{
public:
    explicit WithholdingHost(const QHostAddress &address)
        : m_address(address)
    {
    }
    ~WithholdingHost() { stop(); }
    WithholdingHost(const WithholdingHost &) = delete;
    WithholdingHost &operator=(const WithholdingHost &) = delete;

    // Listens on a free port of the address; false when it cannot.
    bool start()
    {
        m_thread.reset(QThread::create([this] { serve(); }));
        m_thread->start();
        return m_ready.tryAcquire(1, 10000) && m_port.load() != 0;
    }

    quint16 port() const { return m_port.load(); }

    // Wait without running this thread's events: until count more requests
    // came in, until count more challenges went out.
    bool waitForRequests(int count, int timeoutMs) { return m_requested.tryAcquire(count, timeoutMs); }
    bool waitForChallenges(int count, int timeoutMs) { return m_challenged.tryAcquire(count, timeoutMs); }

    void answerWithChallenges()
    {
        QMetaObject::invokeMethod(m_context, [this] {
            m_answering = true;
            const QList<QPointer<QTcpSocket>> held = std::exchange(m_held, {});
            for (const QPointer<QTcpSocket> &c : held) {
                if (c)
                    challenge(c);
            }
        });
    }

    void stop()
    {
        if (!m_thread)
            return;
        m_thread->quit();
        if (!m_thread->wait(QDeadlineTimer(10000)))
            qFatal("The withholding host's thread did not end");
        m_thread.reset();
    }

private:
    void serve()
    {
        QObject context;
        m_context = &context;
        QTcpServer server;
        if (server.listen(m_address, 0))
            m_port = server.serverPort();
        m_ready.release();
        if (!m_port.load())
            return;
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this, &server] {
            while (QTcpSocket *c = server.nextPendingConnection()) {
                QObject::connect(c, &QTcpSocket::disconnected, c, &QObject::deleteLater);
                QObject::connect(c, &QTcpSocket::readyRead, c, [this, c] {
                    const QByteArray request = c->property("request").toByteArray() + c->readAll();
                    c->setProperty("request", request);
                    if (!request.contains("\r\n\r\n") || c->property("taken").toBool())
                        return;
                    c->setProperty("taken", true);
                    m_requested.release();
                    if (m_answering)
                        challenge(c);
                    else
                        m_held.append(c);
                });
            }
        });
        // Ends when the thread is told to quit.
        QEventLoop loop;
        loop.exec();
    }

    void challenge(QTcpSocket *c)
    {
        c->write("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"imaging\"\r\n"
                 "Content-Length: 0\r\n\r\n");
        c->flush();
        m_challenged.release();
    }

    const QHostAddress m_address;
    std::unique_ptr<QThread> m_thread;
    QObject *m_context = nullptr; // of the host's thread, while it serves
    std::atomic<quint16> m_port{0};
    QSemaphore m_ready;
    QSemaphore m_requested;
    QSemaphore m_challenged;
    // Of the host's thread.
    bool m_answering = false;
    QList<QPointer<QTcpSocket>> m_held;
};
