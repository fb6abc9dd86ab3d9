#pragma once

#include "protocoldataunit.h"

#include <QAbstractSocket>
#include <QList>
#include <QObject>
#include <QString>

#include <optional>

class ModbusTcpMasterPrivate;

// Client side of Modbus TCP for one device: one socket, blocking exchanges
// of the function codes 3 and 16. Lives in the device's reader thread; every
// exchange blocks that thread until its answer arrived or the waits ran out.
// Operations report failure through the optional error flag, which callers
// pass cleared.
class ModbusTcpMaster : public QObject
{
    Q_OBJECT
public:
    explicit ModbusTcpMaster(QObject *parent = nullptr);
    ~ModbusTcpMaster() override;

    // Queued into the master's thread; answered by connected() or error().
    void connectToHost(const QString &host, quint16 port);
    // Thread-safe: connection attempts queued so far are not made.
    void withdrawConnectionAttempts();
    // Closes the socket and withdraws queued connection attempts.
    void close();
    bool isConnected() const;

    QList<quint16> readHoldingRegisters(quint16 address, quint16 count, bool *error = nullptr);
    void writeMultipleRegisters(quint16 address, const QList<quint16> &values, bool *error = nullptr);

    void setProtocolIdentifier(quint16 identifier);
    quint16 protocolIdentifier() const;
    void setUnitIdentifier(quint8 identifier);
    quint8 unitIdentifier() const;

    // Length of one wait for the connection or an answer (default 2000 ms).
    void setWaitTimeout(int milliseconds);
    int waitTimeout() const;

    // Thread-safe. Ends the exchange under way within a fraction of a wait and
    // makes every later one fail at once, until clearInterruption().
    void interrupt();
    void clearInterruption();
    bool isInterrupted() const;

Q_SIGNALS:
    // The connection failed or broke, or an answer did not arrive.
    void error(QAbstractSocket::SocketError error);
    void connected();

protected:
    ModbusTcpMaster(ModbusTcpMasterPrivate &dd, QObject *parent);

    // Sends request and waits for the matching answer through 1 + retries
    // waits. Gives the answer's PDU (possibly an exception answer), or nothing
    // after a send or receive failure, which is logged and sets error. With
    // timedOut given, an answer that does not come is only told there (and in
    // error): no line, no error signal.
    std::optional<ProtocolDataUnit> exchange(const ProtocolDataUnit &request, int retries, bool *error,
                                             bool *timedOut = nullptr);

    ModbusTcpMasterPrivate *const d_ptr;

private:
    Q_DECLARE_PRIVATE(ModbusTcpMaster)
};
