#pragma once

#include <QMetaType>
#include <QString>
#include <QVariant>
#include <QVariantMap>

// A bearer token as the cloud issued it. Opaque except for its claims, which
// are read without any signature, expiry or audience check.
class JsonWebToken
{
public:
    JsonWebToken() = default;
    JsonWebToken(const QString &token);

    const QString &token() const { return m_token; }
    bool isEmpty() const { return m_token.isEmpty(); }

    // The decoded middle part of a token of exactly three dot-separated
    // parts; an empty map for anything else.
    QVariantMap payload() const;
    QVariant claim(const QString &name) const;

    // What the log may show of a secret: its length and a short hash.
    static QString fingerprint(const QString &secret);
    QString fingerprint() const { return fingerprint(m_token); }

    bool operator==(const JsonWebToken &other) const { return m_token == other.m_token; }
    bool operator!=(const JsonWebToken &other) const { return m_token != other.m_token; }
    bool operator==(const QString &other) const { return m_token == other; }
    bool operator!=(const QString &other) const { return m_token != other; }

private:
    QString m_token;
};

Q_DECLARE_METATYPE(JsonWebToken)
