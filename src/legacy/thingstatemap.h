#pragma once

#include <QMap>
#include <QObject>
#include <QString>

// The cloud's state of every thing of the signed-in organisation, and the
// worst of them, which the tray notifier shows.
class ThingStateMap : public QObject
{
    Q_OBJECT
public:
    explicit ThingStateMap(QObject *parent);

    // Replaces the whole map and always reports the worst state.
    void setThingStates(QMap<QString, QString> states);
    // "none" for an empty map.
    QString worstThingState() const;

public Q_SLOTS:
    // Stores the state in lower case; reports only a changed worst state.
    void updateThingState(QString cloudId, QString state);
    // A thing that no longer exists takes its share in the worst state with
    // it; reports only a changed worst state.
    void removeThing(QString cloudId);

Q_SIGNALS:
    void worstThingStateChanged(QString state);

private:
    QMap<QString, QString> m_states;
};
