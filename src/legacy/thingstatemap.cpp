/*
 * Ranks the states of things and signals the worst one, found by a fresh scan of the map at each
 * change instead of being cached.
 */
#include "thingstatemap.h"

namespace {

// A state missing from the table gets 0 and so ranks below "none".
int severity(const QString &state)
{
    static const QMap<QString, int> table{
        {QStringLiteral("none"), 1},  {QStringLiteral("gray"), 2}, {QStringLiteral("green"), 3},
        {QStringLiteral("yellow"), 4}, {QStringLiteral("red"), 5},
    };
    return table.value(state, 0);
}

} // namespace

ThingStateMap::ThingStateMap(QObject *parent)
    : QObject(parent)
{
}

void ThingStateMap::setThingStates(QMap<QString, QString> states)
{
    m_states = std::move(states);
    Q_EMIT worstThingStateChanged(worstThingState());
}

QString ThingStateMap::worstThingState() const
{
    if (m_states.isEmpty())
        return QStringLiteral("none");
    // Ties keep the smallest cloud id: only a strictly worse state wins.
    auto worst = m_states.cbegin();
    // The empty check above makes std::next valid here.
    for (auto it = std::next(worst); it != m_states.cend(); ++it) {
        if (severity(it.value()) > severity(worst.value()))
            worst = it;
    }
    return worst.value();
}

void ThingStateMap::updateThingState(QString cloudId, QString state)
{
    const QString before = worstThingState();
    // The table's keys are lower case: "RED" must become "red" to rank 5, not 0.
    m_states.insert(cloudId, state.toLower());
    const QString after = worstThingState();
    if (after != before)
        Q_EMIT worstThingStateChanged(after);
}

void ThingStateMap::removeThing(QString cloudId)
{
    // Taken before the removal: with "red" and "green" stored, removing the red thing reports
    // "green".
    const QString before = worstThingState();
    if (m_states.remove(cloudId) == 0)
        return;
    const QString after = worstThingState();
    if (after != before)
        Q_EMIT worstThingStateChanged(after);
}
