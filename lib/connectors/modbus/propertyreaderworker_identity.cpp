// Connecting, the device's property iterator and the check that the peer is
// the device that discovery reported.
#include "propertyreaderworker.h"

#include "kalvomodbusdevice.h"
#include "kalvomodbustcpmaster.h"
#include "logger.h"
#include "modbusmutexlocker.h"
#include "propertyreaderlogging.h"
#include "propertyrecord.h"

#include <QDebug>
#include <QSet>

namespace {
const QString kPcbSn = QStringLiteral("PCB_SN");
const QString kDevSn = QStringLiteral("DEV_SN");

QString listText(const QList<quint16> &registers)
{
    QString text;
    // The temporary QDebug is destroyed at the end of this statement, which completes the text
    // before it is returned.
    QDebug(&text).nospace() << registers;
    return text;
}
} // namespace

void PropertyReaderWorker::initialize(const QString &sn, const QString &remoteAddress, ushort port)
{
    if (stopRequested) {
        qCInfo(lcPropertyReader).noquote() << logPrefix() << "Connection attempt dropped: the reader was stopped.";
        return;
    }
    // Entering Connecting first makes a following ConnectionError a real change. After an earlier
    // failed attempt the state would otherwise be unchanged, and setConnectionState would return
    // without emitting error().
    setConnectionState(Types::Connecting);
    if (!serialValidator(sn)) {
        setConnectionState(Types::ConnectionError);
        qCInfo(lcPropertyReader).noquote()
            << logPrefix()
            << "Connection attempt requested with an invalid serial number. This is likely a firmware issue. Contact a "
               "technician.";
        return;
    }
    // Has to be set before connecting, because onConnected compares the peer with it. Past the
    // check above it is never blank.
    serialNumber = sn;
    qCDebug(lcPropertyReader).noquote() << logPrefix() << "Init modbus connection to host on port" << port;
    master->setObjectName(QStringLiteral("ModbusMaster %1(%2)").arg(remoteAddress, Logger::quoted(sn)));
    master->connectToHost(remoteAddress, port);
    // A stop requested meanwhile may have missed the attempt just queued.
    if (stopRequested)
        master->withdrawConnectionAttempts();
}

void PropertyReaderWorker::onConnected()
{
    // Checked before the first request, as the stop may have been requested while the connection
    // was being made.
    if (stopRequested) {
        qCInfo(lcPropertyReader).noquote() << logPrefix() << "Connection closed again: the reader was stopped.";
        master->close();
        return;
    }
    if (isSameDeviceConnected()) {
        qCDebug(lcPropertyReader).noquote() << logPrefix() << "established connection.";
        initializeProperties();
    } else {
        setConnectionState(Types::ConnectionError);
    }
}

// Walks the device's property iterator and appends each number to the list. Without a stop
// function, true means that the end marker was reached. With one, true means that it accepted a
// number, and reaching the end gives false. After a failure the list keeps what was collected so
// far, so callers must not use it then.
bool PropertyReaderWorker::fetchPropertyNumbers(QVariantList &numbers, const std::function<bool(quint16)> &stop)
{
    using namespace KalvoModbusDevice;
    // Held for the whole walk, because the iterator's position lives in the device and spans many
    // requests. The stop function runs under this lock too, and the one in isSameDeviceConnected
    // sends requests of its own.
    ModbusMutexLocker locker(master);
    if (!locker.isLocked())
        return false;

    master->writeMultipleRegisters(IteratorRegister, {0, 0});
    // The 32-bit start code goes out low word first: 0x12345678 would be sent as 0x5678, 0x1234.
    master->writeMultipleRegisters(IteratorStartRegister,
                                   {quint16(IteratorStartCode & 0xFFFF), quint16(IteratorStartCode >> 16)});
    QList<quint16> registers = master->readHoldingRegisters(IteratorRegister, 2);
    // The device decides when the list ends: a number seen before, or more
    // numbers than a device has, would go on for ever.
    QSet<quint16> seen;
    for (;;) {
        // Both registers must arrive, though just the first one is used as the property number.
        if (registers.size() != 2) {
            qCInfo(lcPropertyReader).noquote()
                << logPrefix()
                << "Reading the devices iterator returned invalid result. Check your network connection."
                << listText(registers);
            return false;
        }
        const quint16 number = registers.first();
        if (number == IteratorEnd)
            return !stop;
        if (seen.contains(number)) {
            qCWarning(lcPropertyReader).noquote()
                << logPrefix()
                << QStringLiteral("The devices iterator returned property %1 a second time. Its list of properties "
                                  "is unusable; check the device's firmware.")
                       .arg(number);
            return false;
        }
        // Tested before the insertion: a list of exactly 4096 numbers followed by the end marker
        // is accepted, the 4097th number is not.
        if (seen.size() >= MaxPropertyCount) {
            qCWarning(lcPropertyReader).noquote()
                << logPrefix()
                << QStringLiteral("The devices iterator did not end after %1 properties. Its list of properties is "
                                  "unusable; check the device's firmware.")
                       .arg(MaxPropertyCount);
            return false;
        }
        seen.insert(number);
        numbers.append(QVariantMap{{PropertyRecord::Number, number}});
        if (stop && stop(number))
            return true;
        // A connection error reported during the blocking requests shows up in this state and ends
        // the walk here.
        if (connectionState == Types::ConnectionError) {
            qCInfo(lcPropertyReader).noquote()
                << logPrefix()
                << "abort fetching available property numbers, because of erroneous connection. Make sure the device "
                   "is connected to your network.";
            return false;
        }
        registers = master->readHoldingRegisters(IteratorRegister, 2);
    }
}

// Tries the cheap checks first. For a known device it compares the cached serials with the
// expected one, then reads them at their cached numbers, and walks the iterator just when neither
// gives an answer. For an unknown device it goes straight to the walk. A match of one of the two
// serials is enough at each stage.
bool PropertyReaderWorker::isSameDeviceConnected()
{
    const QString &expected = serialNumber;
    // Both serials read and trimmed; accepted when one equals the expected serial.
    // The message differs by a trailing blank between the two places it is used.
    const auto matchesAfterTrimming = [this, &expected](const QList<Property> &candidates, const char *ending) {
        // A failed read adds an empty text, which keeps PCB_SN at index 0 and DEV_SN at index 1
        // for the message. It can't match by accident, as initialize refuses a blank serial. The
        // expected serial itself is not trimmed.
        QStringList trimmed;
        for (const Property &candidate : candidates) {
            QVariant read;
            trimmed.append(candidate.readRemote(master, &read) ? read.toString().trimmed() : QString());
        }
        if (!trimmed.contains(expected))
            return false;
        qCWarning(lcPropertyReader).noquote()
            << QStringLiteral("Serials match the expected value after trimming. This can happen if serials are changed "
                              "with a bad terminal program. values are: pcbsn:'%1', devsn: '%2'%3")
                   .arg(Logger::quoted(trimmed.value(0)), Logger::quoted(trimmed.value(1)), QLatin1String(ending));
        return true;
    };

    QList<Property> candidates{
        Property(property(kPcbSn), serialValidator), Property(property(kDevSn), serialValidator)};
    const bool knownDevice = !candidates.at(0).isEmpty() || !candidates.at(1).isEmpty();
    if (knownDevice) {
        // Compares cached values without asking the device. This ties the cache to the requested
        // serial before readings are compared with the cache below.
        const bool storedMatches = std::any_of(candidates.cbegin(), candidates.cend(), [&](const Property &candidate) {
            return candidate.storedValueEquals(expected);
        });
        if (!storedMatches) {
            qCWarning(lcPropertyReader).noquote()
                << "Reusing connection instance with a different serial number. This should not be possible. Please "
                   "stop ZVX and clear the local cache.";
            return false;
        }
        // Each reading is compared with its own cached value. With PCB_SN "A1" and DEV_SN "B2"
        // cached and "A1" expected, a peer that returns "B2" as DEV_SN is accepted too.
        for (const Property &candidate : std::as_const(candidates)) {
            if (candidate.remoteValueMatches(master)) {
                qCInfo(lcPropertyReader).noquote()
                    << logPrefix() << "Peer identified as reconnecting device - serial numbers match";
                return true;
            }
        }
        if (matchesAfterTrimming(candidates, " "))
            return true;
        // An unchanged version at its cached number means that the property numbers still hold, so
        // the serials read above really belong to another device. With a different version they
        // may have moved, and the search goes on.
        if (Property(property(QStringLiteral("version"))).remoteValueMatches(master)) {
            qCWarning(lcPropertyReader).noquote()
                << logPrefix()
                << "Peer identified as different device (Serial numbers differ, and version is the same).";
            return false;
        }
    } else {
        // Nothing is cached, so the expected serial stands in as the stored value of both
        // candidates. They have no number until the walk finds one, and they need no validator
        // because initialize has already checked that serial.
        candidates = {Property(QVariantMap{{PropertyRecord::Name, kPcbSn}, {PropertyRecord::Value, expected}}),
                      Property(QVariantMap{{PropertyRecord::Name, kDevSn}, {PropertyRecord::Value, expected}})};
    }

    // Locate the serial-number properties anew: their numbers may have moved.
    int located = 0;
    QVariantList scratch;
    const bool iterated = fetchPropertyNumbers(scratch, [&](quint16 number) {
        const QString name = master->readPropertyName(number);
        for (Property &candidate : candidates) {
            // An empty candidate has an empty name and would otherwise match a name that could not
            // be read.
            if (!candidate.isEmpty() && candidate.name() == name) {
                // Changes the candidate's copy of the record. The property table keeps its old
                // numbers until initializeProperties decides whether to read it anew.
                candidate.setNumber(number);
                qCDebug(lcPropertyReader).noquote()
                    << logPrefix() << QStringLiteral("PropertyNumber for %1 changed to %2").arg(name).arg(number);
                ++located;
                break;
            }
        }
        // Ends the walk as soon as both serials are found, which spares reading the remaining
        // names.
        return located == candidates.size();
    });
    if (iterated) {
        for (const Property &candidate : std::as_const(candidates)) {
            if (candidate.remoteValueMatches(master)) {
                qCInfo(lcPropertyReader).noquote()
                    << logPrefix()
                    << "Peer identified as same device, serial matches with connection parameters after updating their "
                       "location (Maybe the device was updated?)";
                return true;
            }
        }
    }
    // Numbers found before the walk ended stay in the candidates, so this comparison reads from
    // the new places even when the walk itself returned false.
    if (matchesAfterTrimming(candidates, ""))
        return true;
    qCWarning(lcPropertyReader).noquote()
        << logPrefix()
        << "Refusing to connect to device: Serial number read from device does not match the value during "
           "discovery.This might be, because a different device was previously using the same IP address. If that is "
           "the case, a second connection will have been created, so this warning can be ignored. If you experience "
           "connection issues, try clearing the local cache. If the problems persists, contact a technician.";
    return false;
}
