#pragma once

#include "logburst.h"
#include "modbustcpmaster.h"
#include "tcpapplicationdataunit.h"

#include <QByteArray>
#include <QObject>
#include <QTcpSocket>

#include <atomic>

// Sets the optional failure flag of an operation.
inline void setErrorFlag(bool *flag, bool value)
{
    if (flag)
        *flag = value;
}

class ModbusTcpMasterPrivate : public QObject
{
    Q_OBJECT
public:
    explicit ModbusTcpMasterPrivate(ModbusTcpMaster *q);
    ~ModbusTcpMasterPrivate() override;

    // Socket options, signal relays and the process-end hooks.
    void setup();
    void connectNow(const QString &host, quint16 port);
    void abortOnShutdown(const char *why);

    // The encoded request with the next transaction identifier.
    TcpApplicationDataUnit buildRequest(const ProtocolDataUnit &pdu);
    // Waits for the frame that answers request; nothing on failure, with
    // failure UnknownSocketError when the answer could not be framed.
    std::optional<ProtocolDataUnit> awaitAnswer(const TcpApplicationDataUnit &request, int retries,
                                                QAbstractSocket::SocketError *failure);
    // Takes whole frames off the receive buffer until one answers request.
    std::optional<ProtocolDataUnit> takeAnswer(const TcpApplicationDataUnit &request);
    QString name() const;
    // Whether a line that a device can cause at every request may be logged.
    bool admitFailureLine(const char *place);

    ModbusTcpMaster *q_ptr;
    QTcpSocket *socket = nullptr;
    QByteArray received;
    quint16 transactionCounter = 0;
    quint16 protocolIdentifier = 0;
    quint8 unitIdentifier = 255;
    int waitTimeout;
    bool garbled = false; // the last answer had no usable frame length
    std::atomic<bool> interrupted{false};
    // Counts up with every close and withdrawal: a queued connection attempt
    // runs only while it is unchanged.
    std::atomic<quint64> connectGeneration{0};
    LogBurst failureLines;

private:
    Q_DECLARE_PUBLIC(ModbusTcpMaster)
};
