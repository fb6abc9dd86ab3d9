#pragma once

#include <QByteArray>
#include <QObject>
#include <QUrl>
#include <QVariantMap>

class LocalRestRequestHandler;
class QNetworkAccessManager;
class QNetworkReply;

// One JSON endpoint of the device: GET its path, accept only a JSON object
// whose "name" is the expected kind of answer. Anything else (no JSON, an
// array, null, another kind) is a request error, as is a failed request.
class AX50JsonEndpoint : public QObject
{
    Q_OBJECT

public:
    // Replaces the URL's path by the endpoint's; host and query kept.
    void get(QUrl url);
    LocalRestRequestHandler *handler() const { return m_handler; }

signals:
    void requestError();
    void responseReturned(QVariantMap deviceInfo);

protected slots:
    void parseResponse(QNetworkReply *reply, QByteArray data);

protected:
    AX50JsonEndpoint(QNetworkAccessManager *manager, const QString &path, const QString &expectedName,
                     QObject *parent);

private:
    QNetworkAccessManager *m_manager;
    LocalRestRequestHandler *m_handler;
    QString m_path;
    QString m_expectedName;
};

// "/api/json/deviceinfo", answers of the kind "DeviceInfo".
class AX50DeviceInfoEndpoint : public AX50JsonEndpoint
{
    Q_OBJECT
public:
    AX50DeviceInfoEndpoint(QNetworkAccessManager *manager, QObject *parent);
};

// "/api/json/alarms", answers of the kind "Alarm".
class AX50DeviceAlarmsEndpoint : public AX50JsonEndpoint
{
    Q_OBJECT
public:
    AX50DeviceAlarmsEndpoint(QNetworkAccessManager *manager, QObject *parent);
};

namespace AX50 {
// The answer as a map when it is a JSON object whose "name" is expectedName;
// otherwise an empty map and, in reason, why not.
QVariantMap parseEnvelope(const QByteArray &data, const QString &expectedName, QString *reason);
} // namespace AX50
