#include "debugserverrequesthandler.h"

#include "logburst.h"
#include "logger.h"
#include "storageprovider.h"
#include "zvxapplication.h"

#include "device.h"
#include "deviceworker.h"
#include "devicedatahelper.h"
#include "http/httpserver.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QUrlQuery>

Q_LOGGING_CATEGORY(lcZvxconDebugRoutes, "zvxcon")

namespace {
const QString kDebugPrefix = QStringLiteral("/debug/");
}

void DebugServerRequestHandler::handleLogLevelRequest(const HttpRequest *request, HttpResponse *response)
{
    // The query stays out of the log: it is not part of the rules and may
    // carry anything.
    qCDebug(lcZvxconDebugRoutes) << "Receive http request " << request->url().toString(QUrl::RemoveQuery | QUrl::RemoveFragment);
    QString rules = request->url().path(QUrl::FullyDecoded);
    rules.remove(kDebugPrefix);
    rules.replace(QLatin1Char(';'), QLatin1Char('\n'));
    qCWarning(lcZvxconDebugRoutes).noquote() << "Requested loglevel:" << Logger::quoted(rules);
    // Added to the base rules, not in their place: without "*.debug=false"
    // every category not named would print its debug lines.
    QLoggingCategory::setFilterRules(QLatin1String(ZvxApplication::BaseLogFilterRules) + QLatin1Char('\n') + rules);

    response->setStatusCode(200);
    response->addHeader(QByteArrayLiteral("Content-Type"), QByteArrayLiteral("text/plain"));
    response->addHeader(QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-cache"));
    response->write(rules.toUtf8());
    response->end();
}

void DebugServerRequestHandler::answerJson(HttpResponse *response, const QVariantMap &map)
{
    answerJsonDocument(response, QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Indented));
}

void DebugServerRequestHandler::answerJsonDocument(HttpResponse *response, const QByteArray &json)
{
    response->addHeader(QByteArrayLiteral("content-type"), QByteArrayLiteral("application/json"));
    response->setStatusCode(200);
    response->write(json);
    response->end();
}

void DebugServerRequestHandler::refuseUnread(HttpResponse *response, int code)
{
    static SharedLogBurst lines;
    if (lines.admit("device rows unread", lcZvxconDebugRoutes()))
        qCWarning(lcZvxconDebugRoutes).noquote()
            << QStringLiteral("A device request is refused: the device's rows cannot be read now (%1)")
                   .arg(StorageProvider::healingCause(code));
    refuseForNow(response);
}

void DebugServerRequestHandler::refuseForNow(HttpResponse *response)
{
    response->setStatusCode(503);
    response->addHeader(QByteArrayLiteral("Retry-After"), QByteArray::number(HttpWorkQueue::RetryAfterSeconds));
    response->addHeader(QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-cache"));
    response->end();
}

DebugServerRequestHandler::RowsRead DebugServerRequestHandler::rowsRead(HttpResponse *response,
                                                                      HttpWorkQueue::Ticket ticket)
{
    // The place is given back while the read waits for a table another
    // process holds locked: the other devices' requests are made meanwhile.
    struct Asked
    {
        QPointer<HttpResponse> response;
        HttpWorkQueue::Ticket place;
        QDeadlineTimer readTime;
        bool open() const { return response && !response->isEnded(); }
    };
    const auto asked = std::make_shared<Asked>(Asked{response, std::move(ticket),
                                                     QDeadlineTimer(DeviceWorker::readWaitMs())});
    RowsRead read;
    read.made = [asked](const std::function<void(HttpResponse *)> &answer) {
        if (!asked->open())
            return;
        // Made in a place again, before the requests that wait.
        asked->place.resume(asked->response, [answer](HttpResponse *response, HttpWorkQueue::Ticket) {
            if (!response->isEnded())
                answer(response);
        });
    };
    // Rows a table did not give within the read's time: not "no rows", but
    // "ask again".
    read.refused = [asked](int code) {
        if (asked->open())
            refuseUnread(asked->response, code);
    };
    read.waits = [asked](int code) {
        if (!asked->open())
            return;
        // As many waiting so as the queue bounds: this one is asked again
        // later rather than hold a place.
        if (!asked->place.giveBack()) {
            refuseUnread(asked->response, code);
            return;
        }
        // Refused for later when its time is over, even while the device's
        // thread is held up by other work behind the same lock and cannot
        // say so.
        QTimer::singleShot(int(asked->readTime.remainingTime()), asked->response.data(), [asked, code] {
            if (asked->open())
                refuseUnread(asked->response, code);
        });
    };
    return read;
}

void DebugServerRequestHandler::handleDeviceDataRequest(const HttpRequest *request, HttpResponse *response,
                                                        Device *device, HttpWorkQueue *queue)
{
    if (!device) {
        response->setStatusCode(404);
        response->end();
        return;
    }
    const QUrlQuery query(request->url());
    const auto has = [&query](const QString &name) { return query.hasQueryItem(name); };
    if (!has(QStringLiteral("updatetime")) && !has(QStringLiteral("clouddiff")) && !has(QStringLiteral("value"))
        && !has(QStringLiteral("config"))) {
        // Unchanged since the last read: no round trip to the device's thread.
        if (QByteArray json; device->currentValueTreeJson(&json)) {
            answerJsonDocument(response, json);
            return;
        }
    }
    // A whole tree costs its worker and this thread a great deal for each
    // request: many clients asking at once take turns.
    // Requests for the same data that wait together get one answer, made
    // once after all of them asked.
    const QPointer<Device> guardedDevice(device);
    queue->run(
        response,
        [guardedDevice, query](HttpResponse *response, HttpWorkQueue::Ticket ticket) {
            if (!guardedDevice) {
                response->setStatusCode(404);
                response->end();
                return;
            }
            readDevice(guardedDevice, query, response, std::move(ticket));
        },
        request->url().toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment));
}

void DebugServerRequestHandler::readDevice(Device *device, const QUrlQuery &query, HttpResponse *response,
                                           HttpWorkQueue::Ticket ticket)
{
    const auto item = [&query](const QString &name) { return query.queryItemValue(name, QUrl::FullyDecoded); };
    // The answer is written later: the client may be gone by then, and then
    // nothing of it is made. Each callback holds the ticket until it has run
    // (or been dropped), so the place in the queue is taken while the
    // worker renders the tree and while this thread turns it into JSON.
    const QPointer<HttpResponse> guarded(response);
    // Callbacks come back on this thread.
    QObject *context = QThread::currentThread();

    if (query.hasQueryItem(QStringLiteral("updatetime"))) {
        const qint64 ms = item(QStringLiteral("updatetime")).toLongLong(nullptr, 10);
        const RowsRead read = rowsRead(response, std::move(ticket));
        device->valueTree(
            context,
            [made = read.made](const QVariantMap &tree) {
                made([tree](HttpResponse *response) {
                    answerJson(response, DeviceDataHelper::removeInvalidValues(tree));
                });
            },
            QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC), read.refused, read.waits);
    } else if (query.hasQueryItem(QStringLiteral("clouddiff"))) {
        const RowsRead read = rowsRead(response, std::move(ticket));
        device->requestDataRead(
            context,
            [made = read.made](const DeviceRead &data) {
                made([data](HttpResponse *response) { answerJson(response, data.data()); });
            },
            read.refused, read.waits);
    } else if (query.hasQueryItem(QStringLiteral("value"))) {
        // Asked of the worker without waiting for it here: it may be busy
        // with a tree for another client.
        const QString path = item(QStringLiteral("value"));
        device->value(path, context, [guarded, ticket, path](const QVariant &value) {
            if (guarded)
                answerJson(guarded, {{path, value}});
        });
    } else if (query.hasQueryItem(QStringLiteral("config"))) {
        device->configTree(item(QStringLiteral("config")), context, [guarded, ticket](const QVariantMap &tree) {
            if (guarded)
                answerJson(guarded, tree);
        });
    } else if (QByteArray json; device->currentValueTreeJson(&json)) {
        // Rendered meanwhile for a client that came before.
        answerJsonDocument(response, json);
    } else {
        device->valueTreeJson(context, [guarded, ticket](const QByteArray &json) {
            if (guarded)
                answerJsonDocument(guarded, json);
        });
    }
}
