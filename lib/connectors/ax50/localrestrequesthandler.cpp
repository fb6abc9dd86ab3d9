/*
 * Runs one GET at a time: get() sends unless busy, send() starts the reply under a size limit and
 * a deadline, and onFinished() emits the answer, schedules a retry or emits the failure. The busy
 * flag stays set through the pause before a retry, so a whole series of attempts counts as one
 * request. Cancelled work is recognised in two ways: a late reply no longer matches the current
 * one, and a waiting retry carries an outdated generation.
 */
#include "localrestrequesthandler.h"

#include "boundedreply.h"

#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

Q_LOGGING_CATEGORY(lcLocalRestRequestHandler, "zvxcon.connector.rest.localRestRequestHandler")

LocalRestRequestHandler::LocalRestRequestHandler(QNetworkAccessManager *manager, QObject *parent)
    : QObject(parent), m_manager(manager)
{
}

void LocalRestRequestHandler::get(QUrl url)
{
    setObjectName(QStringLiteral("LocalRestRequestHandler - %1").arg(url.host(QUrl::FullyDecoded)));
    if (m_busy)
        return;
    m_busy = true;
    send(url);
}

void LocalRestRequestHandler::send(const QUrl &url)
{
    QNetworkReply *reply = m_manager->get(BoundedReply::request(url, TransferTimeoutMs));
    m_reply = reply;
    BoundedReply::bound(reply, SizeLimit, m_deadlineMs);
    connect(reply, &QNetworkReply::finished, this, [this, reply] { onFinished(reply); });
}

// The current reply is forgotten before abort(), which can emit finished() at once; onFinished()
// then sees a stranger and emits nothing. The new generation does the same for a retry whose timer
// is still running.
void LocalRestRequestHandler::cancel()
{
    ++m_generation;
    if (QNetworkReply *reply = m_reply.data()) {
        m_reply = nullptr;
        reply->abort();
        reply->deleteLater();
    }
    m_busy = false;
    m_attemptsLeft = Attempts;
}

void LocalRestRequestHandler::onFinished(QNetworkReply *reply)
{
    if (reply != m_reply) {
        reply->deleteLater(); // cancelled
        return;
    }
    m_reply = nullptr;
    const QNetworkReply::NetworkError error = reply->error();
    const int status = BoundedReply::httpStatus(reply);
    if (error == QNetworkReply::NoError && status >= 200 && status < 300) {
        // Slots run while the handler is still busy, so a get() called directly from one is
        // dropped.
        emit response(reply, reply->readAll());
        finish(reply);
        return;
    }

    // Counts the attempt just ended: starting from 5, the fifth network error in a row brings it
    // to 0 and the request fails after four retries.
    --m_attemptsLeft;
    // The range spans Qt's transport errors, 1 to 99: host not found (3) is retried, while a 404
    // arrives as 203 and fails at once. A reply stopped by one of its bounds is never retried,
    // even if its error lies in the range.
    const bool networkLevel = error >= QNetworkReply::ConnectionRefusedError
        && error <= QNetworkReply::UnknownNetworkError && BoundedReply::limitReason(reply).isEmpty();
    if (m_attemptsLeft > 0 && networkLevel) {
        qCWarning(lcLocalRestRequestHandler).noquote()
            << QStringLiteral("request error at: %1 with response code: %2, Reason: %3, retrying...")
                   .arg(objectName())
                   .arg(int(error))
                   .arg(reply->errorString());
        const QUrl url = reply->request().url();
        const quint64 generation = m_generation;
        QTimer::singleShot(m_retryDelayMs, this, [this, url, generation] {
            if (generation == m_generation)
                send(url);
        });
        reply->deleteLater();
        return;
    }

    // A redirect or other status without a transport error is no answer either.
    const QString limit = BoundedReply::limitReason(reply);
    const QString reason = !limit.isEmpty()
        ? limit
        : (error == QNetworkReply::NoError ? QStringLiteral("HTTP status %1").arg(status) : reply->errorString());
    qCWarning(lcLocalRestRequestHandler).noquote()
        << QStringLiteral("request failed: %1 with response code: %2 Reason: %3")
               .arg(objectName())
               .arg(int(error))
               .arg(reason);
    emit failed(reply);
    finish(reply);
}

void LocalRestRequestHandler::finish(QNetworkReply *reply)
{
    reply->deleteLater();
    m_busy = false;
    m_attemptsLeft = Attempts;
}
