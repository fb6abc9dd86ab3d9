#pragma once

#include <QObject>
#include <QString>

class QNetworkAccessManager;
class UpdateCheckerPrivate;

// Asks the update server, with one GET of a fixed address per check, whether
// a newer installer exists. Retries are the caller's.
class UpdateChecker : public QObject
{
    Q_OBJECT
public:
    // manager: lent by the caller, never deleted here.
    UpdateChecker(const QString &url, QNetworkAccessManager *manager, QObject *parent = nullptr);
    ~UpdateChecker() override;

    // Time limit of a request without any data moving; a server that
    // accepts the connection and never answers counts as a failed check.
    void setTransferTimeout(int ms);
    static constexpr int DefaultTransferTimeoutMs = 30000;
    // Time limit of the whole request, however the data trickles in.
    void setDeadline(int ms);
    static constexpr int DefaultDeadlineMs = 60000;
    // The answer is a small JSON object; anything larger fails the check.
    static constexpr qint64 MaxAnswerBytes = 64 * 1024;

Q_SIGNALS:
    // The server's answer; doUpdate false, url and checksum empty when the
    // body was not a JSON object.
    void finished(bool doUpdate, const QString &url, const QString &checksum);
    // Network or HTTP error, time-out or deadline, answer too large, refused
    // redirect or refused address.
    void failed();

public Q_SLOTS:
    void check();

private:
    UpdateCheckerPrivate *d;
};
