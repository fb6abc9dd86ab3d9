#include "debugserverrequesthandler.h"

#include "logger.h"
#include "zvxapplication.h"

#include "device.h"
#include "devicedatahelper.h"
#include "http/httpserver.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QPointer>
#include <QThread>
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

void DebugServerRequestHandler::handleDeviceDataRequest(const HttpRequest *request, HttpResponse *response,
                                                        Device *device)
{
    if (!device) {
        response->setStatusCode(404);
        response->end();
        return;
    }
    const QUrlQuery query(request->url());
    const auto item = [&query](const QString &name) { return query.queryItemValue(name, QUrl::FullyDecoded); };
    // The answer is written later: the client may be gone by then.
    const QPointer<HttpResponse> guarded(response);
    const auto answer = [guarded](const QVariantMap &map) {
        if (guarded)
            answerJson(guarded, map);
    };
    // Callbacks come back on this thread.
    QObject *context = QThread::currentThread();

    if (query.hasQueryItem(QStringLiteral("updatetime"))) {
        const qint64 ms = item(QStringLiteral("updatetime")).toLongLong(nullptr, 10);
        device->valueTree(
            context,
            [answer](const QVariantMap &tree) { answer(DeviceDataHelper::removeInvalidValues(tree)); },
            QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC));
    } else if (query.hasQueryItem(QStringLiteral("clouddiff"))) {
        device->requestDataRead(context, [answer](const DeviceRead &read) { answer(read.data()); });
    } else if (query.hasQueryItem(QStringLiteral("value"))) {
        const QString path = item(QStringLiteral("value"));
        answerJson(response, {{path, device->value(path)}});
    } else if (query.hasQueryItem(QStringLiteral("config"))) {
        device->configTree(item(QStringLiteral("config")), context, answer);
    } else if (QByteArray json; device->currentValueTreeJson(&json)) {
        // Unchanged since the last read: no round trip to the device's thread.
        answerJsonDocument(response, json);
    } else {
        device->valueTreeJson(context, [guarded](const QByteArray &json) {
            if (guarded)
                answerJsonDocument(guarded, json);
        });
    }
}
