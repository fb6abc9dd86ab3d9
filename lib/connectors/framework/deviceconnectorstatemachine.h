#pragma once

#include <QHistoryState>
#include <QObject>
#include <QState>
#include <QStateMachine>

// Folds a connector's connection events and its device's alarm level into one
// LED colour. The owner emits the input signals (connected(), disconnected(),
// errorOccured(), alarmOccured(), warningRaised(), alarmCleared()) and follows
// ledStateChanged(). Inputs are processed by the machine's own event queue, so
// a new colour shows only once control returns to the event loop.
class DeviceConnectorStateMachine : public QObject
{
    Q_OBJECT
    Q_PROPERTY(DeviceConnectorStateMachine::LedState ledState READ ledState WRITE setLedState
                   NOTIFY ledStateChanged)

public:
    enum LedState {
        Gray = 0,
        Red = 1,
        Yellow = 2,
        Green = 3,
    };

    explicit DeviceConnectorStateMachine(QObject *parent = nullptr);

    LedState ledState() const { return m_ledState; }

signals:
    void ledStateChanged(DeviceConnectorStateMachine::LedState state);
    void alarmOccured();
    void alarmCleared();
    void warningRaised();
    void errorOccured();
    void connected();
    void disconnected();
    void started();

public slots:
    void start();
    void setLedState(DeviceConnectorStateMachine::LedState ledState);

private:
    QStateMachine m_machine;
    QState *m_disconnectedState = nullptr;
    QState *m_errorState = nullptr;
    QState *m_connectedState = nullptr;
    QHistoryState *m_historyState = nullptr;
    QState *m_okState = nullptr;
    QState *m_warningState = nullptr;
    QState *m_alarmState = nullptr;
    LedState m_ledState = Red;
};

Q_DECLARE_METATYPE(DeviceConnectorStateMachine::LedState)
