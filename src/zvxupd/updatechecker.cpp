/*
 * Sends the GET for one update check and turns its reply into exactly one of two signals,
 * finished() or failed(). check() remembers the reply it started, and onReplyFinished(), connected
 * to the manager's own finished signal, acts only on that reply. Limits set through the setters
 * are read when check() starts a request, so a change reaches the next check and not one already
 * under way.
 */
#include "updatechecker.h"

#include "boundedreply.h"
#include "logger.h"
#include "updatepolicy.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>

Q_LOGGING_CATEGORY(lcUpdate, "zvx.update")

class UpdateCheckerPrivate : public QObject
{
public:
    UpdateCheckerPrivate(const QString &url, QNetworkAccessManager *manager, UpdateChecker *q)
        : QObject(q)
        , url(url)
        , networkAccessManager(manager)
        , q(q)
    {
    }

    void check();
    void onReplyFinished(QNetworkReply *finished);

    QString url;
    QPointer<QNetworkAccessManager> networkAccessManager;
    QPointer<QNetworkReply> reply;
    UpdateChecker *q;
    int transferTimeoutMs = UpdateChecker::DefaultTransferTimeoutMs;
    int deadlineMs = UpdateChecker::DefaultDeadlineMs;
    bool attached = false;
};

void UpdateCheckerPrivate::check()
{
    if (!networkAccessManager) {
        qCWarning(lcUpdate) << "no access manager is available ";
        return;
    }
    if (!attached) {
        // Once per checker, so that every reply is handled once however
        // often check() runs.
        connect(networkAccessManager, &QNetworkAccessManager::finished, this,
                &UpdateCheckerPrivate::onReplyFinished);
        attached = true;
    }
    const QUrl address(url, QUrl::TolerantMode);
    if (!UpdatePolicy::isAllowedServerUrl(address)) {
        // A refused address is reported like a failed request. The remembered reply is dropped
        // first, so an earlier request that ends later is ignored, and the signal is queued, so it
        // arrives after check() has returned.
        qCWarning(lcUpdate).noquote() << QStringLiteral("Refusing to check %1 for update: only https is allowed").arg(url);
        reply = nullptr;
        QMetaObject::invokeMethod(q, &UpdateChecker::failed, Qt::QueuedConnection);
        return;
    }
    reply = UpdatePolicy::get(networkAccessManager, address, transferTimeoutMs, deadlineMs,
                              UpdateChecker::MaxAnswerBytes, &lcUpdate);
    qCInfo(lcUpdate).noquote() << QStringLiteral("Checking %1 for update").arg(url);
}

void UpdateCheckerPrivate::onReplyFinished(QNetworkReply *finished)
{
    // The manager is shared with other users such as the downloader, and its signal reports their
    // replies too; those are left alone for their owners to read and delete.
    if (!finished || finished != reply)
        return;
    reply = nullptr;
    // Deleted later, not here: the reply is still in use below and its manager is still emitting
    // the signal.
    finished->deleteLater();
    if (finished->error() != QNetworkReply::NoError) {
        const QString limit = BoundedReply::limitReason(finished);
        qCInfo(lcUpdate).noquote() << QStringLiteral("An error has occured while checking %1 for updates: %2")
                                          .arg(url, limit.isEmpty() ? finished->errorString() : limit);
        emit q->failed();
        return;
    }
    const QByteArray body = finished->readAll();
    // A body that is no JSON object gives an empty map, so the defaults below stay: no update,
    // empty address and checksum. That still ends in finished(), not failed(), so it causes no
    // retry.
    const QVariantMap answer = QJsonDocument::fromJson(body).object().toVariantMap();
    qCInfo(lcUpdate).noquote() << "Update state received:" << Logger::quoted(body, 2000);

    bool doUpdate = false;
    QString address;
    QString checksum;
    if (answer.contains(QStringLiteral("update")))
        doUpdate = answer.value(QStringLiteral("update")).toBool();
    if (answer.contains(QStringLiteral("data")))
        address = answer.value(QStringLiteral("data")).toString();
    if (answer.contains(QStringLiteral("checksum")))
        checksum = answer.value(QStringLiteral("checksum")).toString();
    emit q->finished(doUpdate, address, checksum);
}

UpdateChecker::UpdateChecker(const QString &url, QNetworkAccessManager *manager, QObject *parent)
    : QObject(parent)
    , d(new UpdateCheckerPrivate(url, manager, this))
{
}

UpdateChecker::~UpdateChecker() = default;

void UpdateChecker::setTransferTimeout(int ms)
{
    d->transferTimeoutMs = ms;
}

void UpdateChecker::setDeadline(int ms)
{
    d->deadlineMs = ms;
}

void UpdateChecker::check()
{
    d->check();
}
