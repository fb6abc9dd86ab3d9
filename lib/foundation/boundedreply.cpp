/*
 * Hangs the bounds on a running reply as slots on its own signals, and keeps their settings and
 * outcome in dynamic properties of the reply, so no separate object has to be tracked. Whichever
 * bound is hit first goes through cutOff(), which marks the reply and aborts it. The query
 * functions read those marks back, and limitReason() turns them into text.
 */
#include "boundedreply.h"

#include "logger.h"

#include <QNetworkReply>
#include <QTimer>

namespace {
const char TooLargeProperty[] = "zvxTooLarge";
const char TooSlowProperty[] = "zvxTooSlow";
const char SizeLimitProperty[] = "zvxSizeLimit";
const char DeadlineProperty[] = "zvxDeadline";
const char EncodingProperty[] = "zvxEncoding";

// The first bound that is hit names the failure; the abort that follows
// must not mark another one as well.
void cutOff(QNetworkReply *reply, const char *why, const QVariant &what = true)
{
    // A finished reply is left alone too, so a late signal can't mark a complete answer as cut
    // off. The encoding mark is tested with isValid() because it holds the header's value, not a
    // bool.
    if (reply->isFinished() || reply->property(TooLargeProperty).toBool()
        || reply->property(TooSlowProperty).toBool() || reply->property(EncodingProperty).isValid())
        return;
    // Set before abort(), which emits finished(): a handler of that signal can already ask for the
    // reason.
    reply->setProperty(why, what);
    reply->abort();
}
} // namespace

QNetworkRequest BoundedReply::request(const QUrl &url, int transferTimeoutMs)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(transferTimeoutMs);
    askIdentity(&request);
    return request;
}

void BoundedReply::askIdentity(QNetworkRequest *request)
{
    request->setRawHeader(QByteArrayLiteral("Accept-Encoding"), QByteArrayLiteral("identity"));
}

void BoundedReply::bound(QNetworkReply *reply, qint64 maxBytes, int deadlineMs)
{
    // First: an encoded answer announcing more than the cap is refused for
    // its encoding, the fault that matters.
    refuseEncoded(reply);
    limitSize(reply, maxBytes);
    limitTime(reply, deadlineMs);
}

void BoundedReply::refuseEncoded(QNetworkReply *reply)
{
    if (!reply)
        return;
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply] {
        const QByteArray encoding = reply->rawHeader(QByteArrayLiteral("Content-Encoding")).trimmed();
        // The header may list several codings: "identity, gzip" is refused for its second one,
        // while a missing header or plain "identity" passes. The mark keeps the whole header for
        // limitReason().
        for (const QByteArray &coding : encoding.split(',')) {
            const QByteArray name = coding.trimmed();
            if (!name.isEmpty() && name.compare("identity", Qt::CaseInsensitive) != 0) {
                cutOff(reply, EncodingProperty, encoding);
                return;
            }
        }
    });
}

void BoundedReply::limitSize(QNetworkReply *reply, qint64 limit)
{
    if (!reply)
        return;
    reply->setProperty(SizeLimitProperty, limit);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, limit] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        // An answer without a announced length passes here and is left to the checks on received
        // bytes. The limit itself is allowed: with 1000, a length of 1000 passes and 1001 is cut
        // off.
        if (length.isValid() && length.toLongLong() > limit)
            cutOff(reply, TooLargeProperty);
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply, limit](qint64 received, qint64 total) {
        // An unknown total comes as -1 and so doesn't trip a limit of zero or more.
        if (received > limit || total > limit)
            cutOff(reply, TooLargeProperty);
    });
    // Progress signals are thinned out while data streams in; what waits to
    // be read is always known.
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, limit] {
        // Counts only what is still unread, so a caller that reads as data arrives relies on the
        // received total above instead.
        if (reply->bytesAvailable() > limit)
            cutOff(reply, TooLargeProperty);
    });
}

void BoundedReply::limitTime(QNetworkReply *reply, int deadlineMs)
{
    if (!reply)
        return;
    reply->setProperty(DeadlineProperty, deadlineMs);
    // Owned by the reply: a reply that is deleted first takes its deadline along.
    auto *timer = new QTimer(reply);
    timer->setObjectName(QStringLiteral("zvxDeadline"));
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, reply, [reply] { cutOff(reply, TooSlowProperty); });
    // Stops the deadline once the reply ends, as a finished reply may live on until its owner
    // deletes it.
    QObject::connect(reply, &QNetworkReply::finished, timer, &QTimer::stop);
    // Started once and not restarted by arriving data, unlike the transfer time-out. A negative
    // deadline counts as 0 and fires as soon as the event loop runs.
    timer->start(std::max(0, deadlineMs));
}

bool BoundedReply::tooLarge(const QNetworkReply *reply)
{
    return reply && reply->property(TooLargeProperty).toBool();
}

bool BoundedReply::tooSlow(const QNetworkReply *reply)
{
    return reply && reply->property(TooSlowProperty).toBool();
}

bool BoundedReply::unaskedEncoding(const QNetworkReply *reply)
{
    return reply && reply->property(EncodingProperty).isValid();
}

// cutOff() lets only one mark through, so the order of these tests doesn't matter. The size and
// time named are the limits set, not what was measured.
QString BoundedReply::limitReason(const QNetworkReply *reply)
{
    if (tooLarge(reply))
        return QStringLiteral("answer larger than %1 bytes").arg(reply->property(SizeLimitProperty).toLongLong());
    if (tooSlow(reply))
        return QStringLiteral("no complete answer within %1 ms").arg(reply->property(DeadlineProperty).toInt());
    if (unaskedEncoding(reply))
        return QStringLiteral("answer in content encoding %1, which was not asked for")
            .arg(Logger::quoted(reply->property(EncodingProperty).toByteArray()));
    return QString();
}

int BoundedReply::httpStatus(const QNetworkReply *reply)
{
    return reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
}
