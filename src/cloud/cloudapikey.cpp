/*
 * Reads the key anew on each call; unset, it is empty.
 */
#include "cloudapikey.h"

#include <QProcessEnvironment>

QByteArray CloudApiKey::value()
{
    return QProcessEnvironment::systemEnvironment().value(QStringLiteral("ZVXAPIKEY")).toUtf8();
}
