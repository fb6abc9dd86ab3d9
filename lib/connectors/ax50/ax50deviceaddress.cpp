#include "ax50deviceaddress.h"

#include <QHostAddress>
#include <QRegularExpression>

QUrl AX50::deviceUrl(const QVariant &ipAddress)
{
    const QString text = ipAddress.toString().trimmed();
    // QHostAddress also takes "1" or "0x7f.1"; only the dotted quad is an address here.
    static const QRegularExpression dottedQuad(QStringLiteral("^\\d{1,3}(\\.\\d{1,3}){3}$"));
    QHostAddress address;
    if (!dottedQuad.match(text).hasMatch() || !address.setAddress(text)
        || address.protocol() != QAbstractSocket::IPv4Protocol)
        return QUrl();
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(address.toString());
    return url;
}

QUrl AX50::endpointUrl(QUrl deviceUrl, const QString &path, const QString &query)
{
    deviceUrl.setPath(path);
    // A null text removes the query; an empty one would leave a bare "?".
    deviceUrl.setQuery(query.isEmpty() ? QString() : query);
    return deviceUrl;
}
