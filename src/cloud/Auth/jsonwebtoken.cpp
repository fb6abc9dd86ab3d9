/*
 * Reads claims by decoding the token's middle part anew on each call, and describes secrets for
 * the log without spelling them out.
 */
#include "jsonwebtoken.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>

JsonWebToken::JsonWebToken(const QString &token)
    : m_token(token)
{
}

QVariantMap JsonWebToken::payload() const
{
    // Empty parts count, so "a.b." still has three parts and its middle is decoded.
    const QStringList parts = m_token.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    if (parts.size() != 3)
        return {};
    // Tokens leave out the padding; strict decoding wants it.
    QByteArray middle = parts.at(1).toLatin1();
    // A middle part of 10 characters gets two '=' to reach 12.
    while (middle.size() % 4 != 0)
        middle.append('=');
    const auto decoded = QByteArray::fromBase64Encoding(
        middle, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return {};
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(*decoded, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return {};
    return document.object().toVariantMap();
}

QVariant JsonWebToken::claim(const QString &name) const
{
    // An absent claim and an undecodable token look the same here: both give an invalid QVariant.
    return payload().value(name);
}

QString JsonWebToken::fingerprint(const QString &secret)
{
    if (secret.isEmpty())
        return QStringLiteral("<empty>");
    const QByteArray hash = QCryptographicHash::hash(secret.toUtf8(), QCryptographicHash::Sha256).toHex();
    return QStringLiteral("<%1 chars, sha256 %2>").arg(secret.size()).arg(QString::fromLatin1(hash.left(8)));
}
