#pragma once

#include <QUrl>
#include <QVariant>

namespace AX50 {

// "http://<address>" for a value that holds a plain IPv4 address (surrounding
// blanks allowed), built from its parts; an invalid URL for anything else,
// so that no text from the network can add a user, port, path or host name.
QUrl deviceUrl(const QVariant &ipAddress);

// The device URL with its path and query replaced.
QUrl endpointUrl(QUrl deviceUrl, const QString &path, const QString &query = QString());

} // namespace AX50
