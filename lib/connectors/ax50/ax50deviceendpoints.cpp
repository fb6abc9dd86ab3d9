/*
 * Fetches a fixed path of the device and hands the answer on only when it is a JSON object of the
 * kind expected there. get() sends the request through the handler, whose response reaches
 * parseResponse(); there parseEnvelope() yields either the map for responseReturned or a reason to
 * log before requestError. The two concrete endpoints add just a path and an expected name, and
 * the report endpoint checks its answers with parseEnvelope() too.
 */
#include "ax50deviceendpoints.h"

#include "localrestrequesthandler.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkReply>

Q_LOGGING_CATEGORY(lcAX50Endpoint, "zvxcon.connector.ax50.endpoint")

QVariantMap AX50::parseEnvelope(const QByteArray &data, const QString &expectedName, QString *reason)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError) {
        // Callers tell a refusal by the empty map; reason may be null, as it is for the report
        // endpoint.
        if (reason)
            *reason = QStringLiteral("no JSON: %1").arg(error.errorString());
        return {};
    }
    if (!document.isObject()) {
        if (reason)
            *reason = QStringLiteral("no JSON object");
        return {};
    }
    const QJsonObject object = document.object();
    const QString name = object.value(QLatin1String("name")).toString();
    // A missing "name", or one that is not a string, reads as an empty string here and is refused
    // like a wrong kind.
    if (name != expectedName) {
        if (reason)
            *reason = QStringLiteral("answer of the kind \"%1\" where \"%2\" was expected").arg(name, expectedName);
        return {};
    }
    return object.toVariantMap();
}

AX50JsonEndpoint::AX50JsonEndpoint(QNetworkAccessManager *manager, const QString &path, const QString &expectedName,
                                   QObject *parent)
    : QObject(parent),
      m_manager(manager),
      m_handler(new LocalRestRequestHandler(manager, this)),
      m_path(path),
      m_expectedName(expectedName)
{
    connect(m_handler, &LocalRestRequestHandler::response, this, &AX50JsonEndpoint::parseResponse);
    connect(m_handler, &LocalRestRequestHandler::failed, this, &AX50JsonEndpoint::requestError);
}

void AX50JsonEndpoint::get(QUrl url)
{
    url.setPath(m_path);
    m_handler->get(url);
}

void AX50JsonEndpoint::parseResponse(QNetworkReply *reply, QByteArray data)
{
    QString reason;
    const QVariantMap answer = AX50::parseEnvelope(data, m_expectedName, &reason);
    // An accepted answer holds at least its "name" entry, so an empty map can only mean a refusal.
    if (answer.isEmpty()) {
        // A web page or anything else on port 80 is not the device answering.
        qCWarning(lcAX50Endpoint).noquote() << QStringLiteral("refused answer from %1: %2")
                                                   .arg(reply ? reply->url().toString() : m_path, reason);
        emit requestError();
        return;
    }
    emit responseReturned(answer);
}

AX50DeviceInfoEndpoint::AX50DeviceInfoEndpoint(QNetworkAccessManager *manager, QObject *parent)
    : AX50JsonEndpoint(manager, QStringLiteral("/api/json/deviceinfo"), QStringLiteral("DeviceInfo"), parent)
{
}

AX50DeviceAlarmsEndpoint::AX50DeviceAlarmsEndpoint(QNetworkAccessManager *manager, QObject *parent)
    : AX50JsonEndpoint(manager, QStringLiteral("/api/json/alarms"), QStringLiteral("Alarm"), parent)
{
}
