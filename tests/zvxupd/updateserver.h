#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QStringList>
#include <QTcpServer>

class QSslSocket;

// A loopback HTTPS server for the updater's tests: GET only, one request per
// connection, answers chosen per path. It speaks TLS with a certificate of
// the test CA (tests/zvxupd/with-test-ca.sh), or with the untrusted one.
class UpdateServer : public QTcpServer
{
    Q_OBJECT
public:
    struct Response
    {
        enum Stall {
            NoStall,
            BeforeAnswer, // reads the request and never answers
            MidBody,      // sends the headers and half the body, then nothing
            Trickle,      // sends the headers, then the body one byte every TrickleIntervalMs
        };
        int status = 200;
        QByteArray body;
        QByteArray contentType = "application/octet-stream";
        QByteArray location; // Location header, for redirects
        QByteArray contentEncoding; // Content-Encoding header: the body is sent as it is
        Stall stall = NoStall;
    };

    enum class Certificate { Trusted, Untrusted };
    static constexpr int TrickleIntervalMs = 100;

    explicit UpdateServer(Certificate certificate = Certificate::Trusted, QObject *parent = nullptr);

    // False when the test CA's files are missing or no port could be bound.
    bool start();
    // "https://127.0.0.1:<port>"
    QString baseUrl() const;

    // Answers for a path (without query). The answers are used in turn; the
    // last one repeats. Path "*" answers every path without answers of its
    // own; the rest get 404.
    void setResponses(const QString &path, const QList<Response> &responses);
    void setResponse(const QString &path, const Response &response) { setResponses(path, {response}); }

    // Request targets (path and query) in the order received.
    const QStringList &requests() const { return m_requests; }
    // Their Accept-Encoding headers, in the same order.
    const QList<QByteArray> &acceptEncodings() const { return m_acceptEncodings; }
    int requestCount(const QString &path) const;

    static Response answer(int status, const QByteArray &body);
    static Response json(const QByteArray &body);
    static QString tlsDir();

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void onReadyRead(QSslSocket *socket);

    Certificate m_certificate;
    QSslCertificate m_localCertificate;
    QSslKey m_key;
    QHash<QString, QList<Response>> m_responses;
    QHash<QString, int> m_served;
    QStringList m_requests;
    QList<QByteArray> m_acceptEncodings;
};
