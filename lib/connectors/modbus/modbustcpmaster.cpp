/*
 * Runs Modbus TCP requests one at a time over a single socket and blocks the calling thread until
 * each is settled. A read or write builds its request data and passes it to exchange(), which
 * drops old input, sends the frame and lets awaitAnswer() collect bytes in a buffer from which
 * takeAnswer() cuts whole frames. The answer's content is checked only afterwards, so an exchange
 * can succeed and the operation still fail. Two atomic members are the means for other threads to
 * step in: a flag that ends waits and a counter that cancels queued connection attempts.
 */
#include "modbustcpmaster.h"
#include "modbustcpmaster_p.h"

#include "kalvomodbusdevice.h"
#include "modbusanswer.h"
#include "modbuslogging.h"
#include "networkhelper.h"
#include "shutdowndetector.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QNetworkProxy>
#include <QtEndian>

Q_LOGGING_CATEGORY(lcModbus, "zvxcon.modbus")

namespace {
// Blocking waits are cut into slices this long so that an interruption ends
// them soon.
constexpr int WaitSliceMs = 50;
constexpr int ExchangeRetries = 15;

QByteArray bigEndianWord(quint16 value)
{
    QByteArray bytes(2, Qt::Uninitialized);
    qToBigEndian<quint16>(value, bytes.data());
    return bytes;
}
} // namespace

ModbusTcpMasterPrivate::ModbusTcpMasterPrivate(ModbusTcpMaster *q)
    : q_ptr(q)
    , waitTimeout(NetworkHelper::SocketWaitMs)
{
}

ModbusTcpMasterPrivate::~ModbusTcpMasterPrivate()
{
    if (socket)
        socket->close();
}

void ModbusTcpMasterPrivate::setup()
{
    Q_Q(ModbusTcpMaster);
    // Needed so that signals carrying this type can be delivered through queued connections.
    qRegisterMetaType<QAbstractSocket::SocketError>();
    // Makes the master the owner: d_ptr is a plain pointer and the master's destructor is
    // defaulted, so this object is deleted as its child. As children, it and the socket also
    // follow the master when that is moved to another thread.
    setParent(q);
    socket = new QTcpSocket(this);
    // Device traffic stays on the practice network, never on the proxy.
    socket->setProxy(QNetworkProxy::NoProxy);
    socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    QObject::connect(socket, &QAbstractSocket::errorOccurred, this,
                     [q](QAbstractSocket::SocketError socketError) {
                         // A time-out reaches error() only through the exchanges.
                         if (socketError != QAbstractSocket::SocketTimeoutError)
                             Q_EMIT q->error(socketError);
                     },
                     Qt::DirectConnection);
    QObject::connect(socket, &QAbstractSocket::connected, q, &ModbusTcpMaster::connected, Qt::DirectConnection);

    // The process-end signal comes from another thread while an exchange may
    // block this one: the flag ends the exchange, the queued call then aborts
    // the socket in its own thread.
    QObject::connect(ShutdownDetector::instance().data(), &ShutdownDetector::aboutToBeKilled, this,
                     [this] { interrupted = true; }, Qt::DirectConnection);
    QObject::connect(ShutdownDetector::instance().data(), &ShutdownDetector::aboutToBeKilled, this,
                     [this] { abortOnShutdown("socket closed on system shutdown."); }, Qt::QueuedConnection);
    if (QCoreApplication::instance()) {
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this,
                         [this] { abortOnShutdown("socket closed on service shutdown."); }, Qt::QueuedConnection);
    }
}

void ModbusTcpMasterPrivate::abortOnShutdown(const char *why)
{
    if (socket->state() == QAbstractSocket::UnconnectedState)
        return;
    socket->abort();
    qCDebug(lcModbus) << name() << why;
}

QString ModbusTcpMasterPrivate::name() const
{
    return q_ptr->objectName();
}

// The callers here pass different literals, so a flood of one kind of failure does not use up the
// allowance of another.
bool ModbusTcpMasterPrivate::admitFailureLine(const char *place)
{
    return failureLines.admit(place, lcModbus());
}

// Has to run in the socket's thread, which it blocks for up to waitTimeout; connectToHost() gets
// here through a queued call.
void ModbusTcpMasterPrivate::connectNow(const QString &host, quint16 port)
{
    Q_Q(ModbusTcpMaster);
    if (socket->isOpen()) {
        qCInfo(lcModbus) << name() << "Trying to reconnect on an open socket. Closing old connection.";
        socket->abort();
        socket->close();
    }
    // Part of a frame from the old connection would otherwise be joined to the first bytes of the
    // new one.
    received.clear();
    socket->connectToHost(host, port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    // The relay in setup() drops time-outs, so a connection attempt that times out reaches error()
    // through the signal below.
    if (!socket->waitForConnected(waitTimeout)) {
        qCInfo(lcModbus) << name() << "Connect failed:" << socket->errorString();
        Q_EMIT q->error(socket->error());
    }
}

TcpApplicationDataUnit ModbusTcpMasterPrivate::buildRequest(const ProtocolDataUnit &pdu)
{
    // The first request gets identifier 0, and after 65535 the counter wraps to 0 again. Only one
    // request is pending at a time, so the wrap causes no clash between pending requests.
    return TcpApplicationDataUnit(transactionCounter++, protocolIdentifier, unitIdentifier, pdu);
}

std::optional<ProtocolDataUnit> ModbusTcpMasterPrivate::takeAnswer(const TcpApplicationDataUnit &request)
{
    const quint8 requestCode = request.pdu().functionCode();
    for (;;) {
        const int size = TcpApplicationDataUnit::frameSize(received);
        if (size < 0) {
            // Without a usable length the frame boundaries are lost; the rest
            // of the buffer cannot be trusted.
            if (admitFailureLine("invalid frame length")) {
                qCInfo(lcModbus) << name() << "Dropping received bytes with an invalid frame length:"
                                 << received.left(64).toHex(' ');
            }
            received.clear();
            // Tells awaitAnswer() that the empty result means a broken answer and not merely an
            // incomplete one.
            garbled = true;
            return std::nullopt;
        }
        // The frame is not complete yet. Its bytes stay in received, and awaitAnswer() appends the
        // next ones to them.
        if (size == 0 || received.size() < size)
            return std::nullopt;
        const TcpApplicationDataUnit frame = TcpApplicationDataUnit::decode(received.left(size));
        // Removed before the comparison, so that a frame that does not match is gone and the loop
        // goes on with the one behind it.
        received.remove(0, size);
        // An exception answer repeats the request's code with the exception bit set. Masking that
        // bit lets it match its request: 0x83 becomes 0x03.
        const quint8 answerCode = frame.pdu().functionCode() & quint8(~KalvoModbusDevice::ExceptionBit);
        // A late answer to a request that was given up carries an older transaction identifier and
        // fails here, so its data is not taken for the current one.
        if (frame.transactionIdentifier() == request.transactionIdentifier()
            && frame.protocolIdentifier() == request.protocolIdentifier()
            && frame.unitIdentifier() == request.unitIdentifier() && answerCode == requestCode) {
            return frame.pdu();
        }
        qCDebug(lcModbus) << name() << "Dropping a frame that answers no pending request: transaction"
                          << frame.transactionIdentifier() << "protocol" << frame.protocolIdentifier() << "unit"
                          << frame.unitIdentifier() << "function code" << frame.pdu().functionCode();
    }
}

std::optional<ProtocolDataUnit> ModbusTcpMasterPrivate::awaitAnswer(const TcpApplicationDataUnit &request,
                                                                    int retries,
                                                                    QAbstractSocket::SocketError *failure)
{
    // Retries are further waits; the request is not sent again. With 15 retries and waits of 2000
    // ms, a silent device holds the thread for about 32 s. A negative number counts as 0.
    int waitsLeft = 1 + qMax(0, retries);
    QDeadlineTimer wait(waitTimeout);
    garbled = false;
    for (;;) {
        // Reading comes before the checks for interruption and connection state, so an answer that
        // has already arrived is still used when the device closes the connection right after it.
        if (socket->bytesAvailable() > 0)
            received.append(socket->readAll());
        if (auto answer = takeAnswer(request))
            return answer;
        if (garbled) {
            // The connection is fine, the answer is not: no error signal.
            *failure = QAbstractSocket::UnknownSocketError;
            return std::nullopt;
        }
        if (interrupted) {
            if (admitFailureLine("interrupted wait"))
                qCInfo(lcModbus) << name() << "Waiting for an answer was interrupted.";
            *failure = QAbstractSocket::OperationError;
            return std::nullopt;
        }
        // exchange() emits no signal for UnknownSocketError, so a lost connection without a known
        // error is reported as NetworkError.
        if (socket->state() != QAbstractSocket::ConnectedState) {
            *failure = socket->error() == QAbstractSocket::UnknownSocketError ? QAbstractSocket::NetworkError
                                                                               : socket->error();
            return std::nullopt;
        }
        // Only an expired wait uses up a retry. Partial or unrelated frames do not extend the
        // deadline.
        if (wait.hasExpired()) {
            if (--waitsLeft <= 0) {
                *failure = QAbstractSocket::SocketTimeoutError;
                return std::nullopt;
            }
            qCDebug(lcModbus) << name() << "Retry Reading data count: " << waitsLeft - 1;
            wait.setRemainingTime(waitTimeout);
        }
        // With 20 ms left the slice is 20 ms, otherwise at most 50. The lower bound of 1 covers a
        // deadline that ran out since the check above.
        const int slice = int(qMin<qint64>(WaitSliceMs, qMax<qint64>(1, wait.remainingTime())));
        // A slice that merely timed out is normal and leads to the next round; only another error
        // together with a lost connection ends the wait here.
        if (!socket->waitForReadyRead(slice) && socket->error() != QAbstractSocket::SocketTimeoutError
            && socket->state() != QAbstractSocket::ConnectedState) {
            *failure = socket->error();
            return std::nullopt;
        }
    }
}

ModbusTcpMaster::ModbusTcpMaster(QObject *parent)
    : ModbusTcpMaster(*new ModbusTcpMasterPrivate(this), parent)
{
}

// Lets a subclass bring its own private object, which must be created with new because setup()
// gives it to this object. setup() runs in the body, when the QObject part that it uses as parent
// already exists.
ModbusTcpMaster::ModbusTcpMaster(ModbusTcpMasterPrivate &dd, QObject *parent)
    : QObject(parent)
    , d_ptr(&dd)
{
    d_ptr->setup();
}

ModbusTcpMaster::~ModbusTcpMaster() = default;

void ModbusTcpMaster::connectToHost(const QString &host, quint16 port)
{
    Q_D(ModbusTcpMaster);
    // Taken at the time of the request and compared when the queued call runs. If it was 4 and
    // close() has raised it to 5 meanwhile, the call does nothing.
    const quint64 generation = d->connectGeneration;
    QMetaObject::invokeMethod(
        d,
        [d, host, port, generation] {
            // A close or withdrawal since the request wins over it.
            if (d->connectGeneration == generation)
                d->connectNow(host, port);
        },
        Qt::QueuedConnection);
}

void ModbusTcpMaster::withdrawConnectionAttempts()
{
    ++d_ptr->connectGeneration;
}

// Uses the socket directly and so belongs in the master's thread, unlike
// withdrawConnectionAttempts(). Withdrawing as well keeps an attempt that is still queued from
// opening the socket again.
void ModbusTcpMaster::close()
{
    Q_D(ModbusTcpMaster);
    withdrawConnectionAttempts();
    d->socket->close();
    d->received.clear();
}

bool ModbusTcpMaster::isConnected() const
{
    Q_D(const ModbusTcpMaster);
    return d->socket->state() == QAbstractSocket::ConnectedState;
}

void ModbusTcpMaster::setProtocolIdentifier(quint16 identifier)
{
    Q_D(ModbusTcpMaster);
    if (d->socket->isOpen())
        qCWarning(lcModbus) << "Changing the protocol identifier during an open connection is not recommended.";
    // Applies from the next request on; an answer is matched against the identifiers stored in its
    // own request.
    d->protocolIdentifier = identifier;
}

quint16 ModbusTcpMaster::protocolIdentifier() const
{
    Q_D(const ModbusTcpMaster);
    return d->protocolIdentifier;
}

void ModbusTcpMaster::setUnitIdentifier(quint8 identifier)
{
    Q_D(ModbusTcpMaster);
    if (d->socket->isOpen())
        qCWarning(lcModbus) << "Changing the unit identifier during an open connection is not recommended.";
    d->unitIdentifier = identifier;
}

quint8 ModbusTcpMaster::unitIdentifier() const
{
    Q_D(const ModbusTcpMaster);
    return d->unitIdentifier;
}

void ModbusTcpMaster::setWaitTimeout(int milliseconds)
{
    Q_D(ModbusTcpMaster);
    // Zero and negative values become 1. A value of -1 would mean no time limit, both to
    // waitForConnected() and to QDeadlineTimer.
    d->waitTimeout = qMax(1, milliseconds);
}

int ModbusTcpMaster::waitTimeout() const
{
    Q_D(const ModbusTcpMaster);
    return d->waitTimeout;
}

void ModbusTcpMaster::interrupt()
{
    // Only sets the flag. awaitAnswer() looks at it in each round, so a blocked exchange notices
    // it after about one slice of 50 ms.
    d_ptr->interrupted = true;
}

void ModbusTcpMaster::clearInterruption()
{
    d_ptr->interrupted = false;
}

bool ModbusTcpMaster::isInterrupted() const
{
    return d_ptr->interrupted;
}

std::optional<ProtocolDataUnit> ModbusTcpMaster::exchange(const ProtocolDataUnit &request, int retries, bool *error,
                                                          bool *timedOut)
{
    Q_D(ModbusTcpMaster);
    if (d->interrupted) {
        if (d->admitFailureLine("skipped exchange"))
            qCInfo(lcModbus) << d->name() << "Exchange skipped: the master was interrupted.";
        setErrorFlag(error, true);
        return std::nullopt;
    }
    // Whatever is buffered now answers an earlier request.
    NetworkHelper::discardPendingData(d->socket);
    // Both places have to be emptied: the socket may hold unread bytes, and received may hold the
    // start of a frame from an exchange that was given up.
    d->received.clear();

    const TcpApplicationDataUnit unit = d->buildRequest(request);
    bool sendFailed = false;
    NetworkHelper::write(d->socket, unit.encode(), &sendFailed);
    if (sendFailed) {
        if (d->admitFailureLine("send"))
            qCInfo(lcModbus) << d->name() << "Error while sending detected, aborting.";
        setErrorFlag(error, true);
        return std::nullopt;
    }
    QAbstractSocket::SocketError failure = QAbstractSocket::UnknownSocketError;
    std::optional<ProtocolDataUnit> answer = d->awaitAnswer(unit, retries, &failure);
    if (!answer) {
        setErrorFlag(error, true);
        // The error flag is already set at this point, so a caller that passes timedOut sees both
        // flags set.
        if (timedOut && failure == QAbstractSocket::SocketTimeoutError) {
            // The caller takes a missing answer as no sign of a broken connection.
            *timedOut = true;
            return std::nullopt;
        }
        if (d->admitFailureLine("receive"))
            qCInfo(lcModbus) << d->name() << "Error while receiving detected, aborting.";
        if (failure != QAbstractSocket::UnknownSocketError)
            Q_EMIT this->error(failure);
        return std::nullopt;
    }
    // Success clears the flag, so a flag shared by several calls tells only about the last one. A
    // caller has to test it after each call.
    setErrorFlag(error, false);
    return answer;
}

QList<quint16> ModbusTcpMaster::readHoldingRegisters(quint16 address, quint16 count, bool *error)
{
    // Reading 2 registers from address 10 sends the data 00 0A 00 02.
    const QByteArray data = bigEndianWord(address) + bigEndianWord(count);
    const auto answer = exchange(ProtocolDataUnit(KalvoModbusDevice::ReadHoldingRegisters, data), ExchangeRetries,
                                 error);
    if (!answer)
        return {};
    QString fault;
    QList<quint16> values = ModbusAnswer::registers(*answer, count, &fault);
    // exchange() counts an exception or malformed answer with matching identifiers as a success
    // and has cleared the flag, so it must be set here. error() is not emitted, since the
    // connection itself works.
    if (!fault.isEmpty()) {
        if (d_ptr->admitFailureLine("register read"))
            qCInfo(lcModbus) << objectName() << "Reading" << count << "registers at" << address << "failed:" << fault;
        setErrorFlag(error, true);
        return {};
    }
    return values;
}

void ModbusTcpMaster::writeMultipleRegisters(quint16 address, const QList<quint16> &values, bool *error)
{
    // The byte count of the request is one byte: at most 123 registers.
    if (values.isEmpty() || values.size() > 123) {
        qCInfo(lcModbus) << objectName() << "Refusing to write" << values.size() << "registers at" << address;
        setErrorFlag(error, true);
        return;
    }
    const quint16 count = quint16(values.size());
    // Writing the values 1 and 258 from address 5 gives 00 05 00 02 04 00 01 01 02: address,
    // count, byte count, then the values. The largest byte count is 246, which fits into one byte.
    QByteArray data = bigEndianWord(address) + bigEndianWord(count);
    data.append(char(quint8(count * 2)));
    for (quint16 value : values)
        data.append(bigEndianWord(value));
    const auto answer = exchange(ProtocolDataUnit(KalvoModbusDevice::WriteMultipleRegisters, data), ExchangeRetries,
                                 error);
    if (!answer)
        return;
    QString fault;
    // Compares the echo with what was sent. A mismatch sets the flag, although the device may have
    // written something.
    ModbusAnswer::writeConfirmation(*answer, address, count, &fault);
    if (!fault.isEmpty()) {
        if (d_ptr->admitFailureLine("register write"))
            qCInfo(lcModbus) << objectName() << "Writing" << count << "registers at" << address << "failed:" << fault;
        setErrorFlag(error, true);
    }
}
