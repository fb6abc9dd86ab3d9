/*
 * Keeps pending sign-ins in a hash, each with its own running clock. Expired entries are swept out
 * only by insert(); until then the lookups and size() treat them as absent.
 */
#include "loginsequences.h"

LoginSequences::LoginSequences(std::chrono::milliseconds lifetime)
    : m_lifetime(lifetime)
{
}

void LoginSequences::insert(const QString &state, const QString &codeVerifier)
{
    dropExpired();
    // Replacing a known state needs no room. Only a new one at the limit pushes out the oldest:
    // with 32 held, the 33rd evicts one.
    if (!m_entries.contains(state) && m_entries.size() >= MaxPending) {
        auto oldest = m_entries.begin();
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
            if (it->age.elapsed() > oldest->age.elapsed())
                oldest = it;
        }
        m_entries.erase(oldest);
    }
    Entry entry{codeVerifier, {}};
    entry.age.start();
    m_entries.insert(state, entry);
}

std::optional<QString> LoginSequences::take(const QString &state)
{
    const auto it = m_entries.constFind(state);
    if (it == m_entries.constEnd())
        return std::nullopt;
    // Copied before the erase ends the iterator; the erase comes before the expiry test, so an
    // expired state goes too.
    const Entry entry = *it;
    m_entries.erase(it);
    if (expired(entry))
        return std::nullopt;
    return entry.codeVerifier;
}

bool LoginSequences::contains(const QString &state) const
{
    const auto it = m_entries.constFind(state);
    return it != m_entries.constEnd() && !expired(*it);
}

int LoginSequences::size() const
{
    int count = 0;
    for (const Entry &entry : m_entries)
        count += expired(entry) ? 0 : 1;
    return count;
}

void LoginSequences::dropExpired()
{
    m_entries.removeIf([this](const auto &it) { return expired(it.value()); });
}

bool LoginSequences::expired(const Entry &entry) const
{
    return entry.age.elapsed() >= m_lifetime.count();
}
