/*
 * Builds a state machine with three top-level states, disconnected, error and connected, the last
 * divided into ok, warning and alarm. This class's own input signals trigger the transitions
 * directly, and entering a state sets the LED colour through the ledState property, whose setter
 * signals changes. The constructor does all the wiring; inputs take effect only after start().
 */
#include "deviceconnectorstatemachine.h"

namespace {

// Runs at load time and registers the type under its qualified name, so queued connections can
// carry it.
const struct LedStateRegistration
{
    LedStateRegistration()
    {
        qRegisterMetaType<DeviceConnectorStateMachine::LedState>(
            "DeviceConnectorStateMachine::LedState");
    }
} ledStateRegistration;

} // namespace

DeviceConnectorStateMachine::DeviceConnectorStateMachine(QObject *parent)
    : QObject(parent)
{
    // The states are created without parent and handed to the machine, which
    // owns them from then on.
    m_disconnectedState = new QState();
    m_errorState = new QState();
    m_connectedState = new QState();
    m_machine.addState(m_disconnectedState);
    m_machine.addState(m_errorState);
    m_machine.addState(m_connectedState);

    // Shallow history remembers the direct child of the connected state, which is enough because
    // the three alarm levels have no substates.
    m_historyState = new QHistoryState(QHistoryState::ShallowHistory, m_connectedState);
    m_okState = new QState(m_connectedState);
    m_warningState = new QState(m_connectedState);
    m_alarmState = new QState(m_connectedState);
    // First entry into the connected part shows the device as fine; every
    // later entry resumes the alarm level it had when it was left.
    m_historyState->setDefaultState(m_okState);

    // Must match the declared property exactly: with another name, Qt would set a dynamic property
    // and never call setLedState().
    const char *property = "ledState";
    m_disconnectedState->assignProperty(this, property, QVariant::fromValue(Gray));
    m_errorState->assignProperty(this, property, QVariant::fromValue(Gray));
    m_okState->assignProperty(this, property, QVariant::fromValue(Green));
    m_warningState->assignProperty(this, property, QVariant::fromValue(Yellow));
    m_alarmState->assignProperty(this, property, QVariant::fromValue(Red));

    using Self = DeviceConnectorStateMachine;
    // Transitions on the connected state hold for all three alarm levels. Alarm inputs have
    // transitions only inside it, so one emitted while disconnected or in error changes nothing:
    // after alarm (Red) and disconnected() (Gray), connected() returns to Red. Only connected()
    // leads out of the error state.
    m_disconnectedState->addTransition(this, &Self::connected, m_historyState);
    m_disconnectedState->addTransition(this, &Self::errorOccured, m_errorState);
    m_connectedState->addTransition(this, &Self::disconnected, m_disconnectedState);
    m_connectedState->addTransition(this, &Self::errorOccured, m_errorState);
    m_errorState->addTransition(this, &Self::connected, m_historyState);
    m_okState->addTransition(this, &Self::alarmOccured, m_alarmState);
    m_okState->addTransition(this, &Self::warningRaised, m_warningState);
    m_warningState->addTransition(this, &Self::alarmOccured, m_alarmState);
    m_warningState->addTransition(this, &Self::alarmCleared, m_okState);
    m_alarmState->addTransition(this, &Self::warningRaised, m_warningState);
    m_alarmState->addTransition(this, &Self::alarmCleared, m_okState);

    m_machine.setInitialState(m_disconnectedState);
    QObject::connect(&m_machine, &QStateMachine::started, this, &Self::started);
}

void DeviceConnectorStateMachine::start()
{
    m_machine.start();
}

// Called by the machine on entering a state. The member starts as Red, so the first entry into the
// disconnected state already reports Gray as a change.
void DeviceConnectorStateMachine::setLedState(LedState ledState)
{
    if (ledState == m_ledState)
        return;
    m_ledState = ledState;
    emit ledStateChanged(ledState);
}
