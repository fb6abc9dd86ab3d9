#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QString>

#include <chrono>
#include <optional>

// The sign-ins that the notifier started and whose browser return has not
// come yet: sign-in state -> PKCE code verifier. A state is good for one
// return only and for a limited time, so a stolen or replayed return
// address cannot be used again later.
class LoginSequences
{
public:
    static constexpr std::chrono::milliseconds DefaultLifetime = std::chrono::minutes(10);
    // Bounds what a chatty local client can make the connector hold.
    static constexpr int MaxPending = 32;

    explicit LoginSequences(std::chrono::milliseconds lifetime = DefaultLifetime);

    // A repeated state replaces its verifier and starts its time again.
    void insert(const QString &state, const QString &codeVerifier);
    // The verifier of a known, unexpired state, which is forgotten with it.
    std::optional<QString> take(const QString &state);
    bool contains(const QString &state) const;
    int size() const;

private:
    struct Entry
    {
        QString codeVerifier;
        QElapsedTimer age;
    };
    void dropExpired();
    bool expired(const Entry &entry) const;

    std::chrono::milliseconds m_lifetime;
    QHash<QString, Entry> m_entries;
};
