/*
 * Puts limits on network requests and their replies. request() sets the redirect and time rules
 * before sending, while limitSize() watches the running reply and aborts it through
 * abortWhenOver(). The reason for the abort is kept as a property on the reply itself, where
 * tooLarge() reads it.
 */
#include "boundedreply.h"

#include <QNetworkReply>
#include <QPointer>

namespace {
const char TooLargeProperty[] = "zvxTooLarge";

void abortWhenOver(QNetworkReply *reply, qint64 size, qint64 limit)
{
    if (size <= limit || reply->property(TooLargeProperty).toBool())
        return;
    // Set before abort(), which can emit finished() at once, so handlers of that signal already
    // see tooLarge() as true.
    reply->setProperty(TooLargeProperty, true);
    reply->abort();
}
} // namespace

QNetworkRequest BoundedReply::request(const QUrl &url, int transferTimeoutMs)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(transferTimeoutMs);
    return request;
}

void BoundedReply::limitSize(QNetworkReply *reply, qint64 limit)
{
    if (!reply)
        return;
    // An announced length stops the transfer early; without that header, the downloadProgress
    // check below counts the received bytes instead.
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, limit] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid())
            abortWhenOver(reply, length.toLongLong(), limit);
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                     [reply, limit](qint64 received, qint64) { abortWhenOver(reply, received, limit); });
}

bool BoundedReply::tooLarge(const QNetworkReply *reply)
{
    return reply && reply->property(TooLargeProperty).toBool();
}

int BoundedReply::httpStatus(const QNetworkReply *reply)
{
    return reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
}
