/*
 * Takes one device through its cloud registration as a chain of asynchronous steps.
 * registerThing() sends the device's identity to the manager, whose registered signal leads to
 * storing the cloud id and then handing over the meta tree. Its configChanged signal leads to
 * storing the configuration, then reading the device's data and passing it on. That read or the
 * time limit ends the chain through finish(). Device and manager are weak pointers, tested again
 * in the callbacks because either may be gone by the time an answer arrives.
 */
#include "deviceregistrator.h"

#include "device.h"
#include "devicedatahelper.h"
#include "deviceread.h"
#include "legacycloudmanager.h"
#include "logger.h"

#include <QDateTime>
#include <QLoggingCategory>
#include <QUuid>

Q_LOGGING_CATEGORY(lcZvxDeviceRegister, "zvx.device.register")

namespace {
constexpr int kDefaultLimitMs = 120000;

// Result is in seconds: 5 when the variable is unset. Set but empty counts as no number and gives
// 0.
qint64 throttleFromEnvironment()
{
    // A text that is no number switches the throttle off, like 0.
    const QByteArray text = qEnvironmentVariableIsSet("ZVXDEVICEREGISTRATIORTIMEOUT")
        ? qgetenv("ZVXDEVICEREGISTRATIORTIMEOUT")
        : QByteArrayLiteral("5");
    bool ok = false;
    const int seconds = text.trimmed().toInt(&ok);
    return ok ? seconds : 0;
}

// Unlike the throttle, a bad value cannot switch the limit off: "abc", "0", "-5" and a number too
// large for int all give 120000.
int limitFromEnvironment()
{
    if (!qEnvironmentVariableIsSet("ZVXDEVICEREGISTRATIONLIMIT"))
        return kDefaultLimitMs;
    bool ok = false;
    const int ms = qEnvironmentVariable("ZVXDEVICEREGISTRATIONLIMIT").trimmed().toInt(&ok);
    if (!ok || ms <= 0) {
        qCWarning(lcZvxDeviceRegister).noquote()
            << QStringLiteral("ZVXDEVICEREGISTRATIONLIMIT is not a positive number of ms; using %1.").arg(kDefaultLimitMs);
        return kDefaultLimitMs;
    }
    return ms;
}
} // namespace

DeviceRegistrator::DeviceRegistrator(LegacyCloudManager *cloudManager, Device *device)
    : QObject(device)
    , m_cloudManager(cloudManager)
    , m_device(device)
    , m_throttle(throttleFromEnvironment())
    , m_now([] { return QDateTime::currentSecsSinceEpoch(); })
{
    connect(
        this, &DeviceRegistrator::finished, this,
        [this](Device *, bool state) {
            qCDebug(lcZvxDeviceRegister) << "registration finished : " << state;
            if (m_storingCloudIds == 0)
                deleteLater();
        },
        Qt::DirectConnection);
    // Without a manager nothing is connected, and registerThing() returns early.
    if (cloudManager) {
        connect(cloudManager, &LegacyCloudManager::registered, this, &DeviceRegistrator::connectAndSendMeta);
        connect(cloudManager, &LegacyCloudManager::configChanged, this, &DeviceRegistrator::storeConfigAndwriteData);
    }
    // A registration whose answers never come ends, so that it is retried by
    // a fresh registrator instead of waiting for the device's lifetime.
    m_limit.setSingleShot(true);
    m_limit.setInterval(limitFromEnvironment());
    connect(&m_limit, &QTimer::timeout, this, [this] {
        qCWarning(lcZvxDeviceRegister).noquote()
            << QStringLiteral("Registration of %1 did not finish within %2 ms; giving up.")
                   .arg(m_device ? m_device->uuid().toString(QUuid::WithBraces) : QString())
                   .arg(m_limit.interval());
        finish(false);
    });
}

// Affects only the throttle; the time limit runs on its own QTimer.
void DeviceRegistrator::setClock(std::function<qint64()> secondsSinceEpoch)
{
    m_now = std::move(secondsSinceEpoch);
}

void DeviceRegistrator::registerThing()
{
    if (!m_device || !m_cloudManager) {
        qCDebug(lcZvxDeviceRegister) << "register thing is not possible because nullable device";
        return;
    }
    const qint64 now = m_now();
    // With a throttle of 5 and an attempt at 100, one at 104 is ignored and one at 105 goes
    // through.
    if (now < m_lastAttempt + m_throttle) {
        qCDebug(lcZvxDeviceRegister) << "ignore multiple registration attempts within timeout.";
        return;
    }
    // Noted before the identity is checked, so an attempt that lacks a serial, ref or name also
    // holds back the next one.
    m_lastAttempt = now;
    const QString uuid = m_device->uuid().toString(QUuid::WithBraces);
    qCDebug(lcZvxDeviceRegister).noquote() << "register thing uuid " << uuid << m_device->objectName();

    const QString sn = m_device->value(QStringLiteral("info.sn")).toString();
    const QString ref = m_device->value(QStringLiteral("info.ref")).toString();
    const QString name = m_device->value(QStringLiteral("info.name")).toString();
    if (sn.isEmpty() || ref.isEmpty() || name.isEmpty())
        return;
    // A repeated attempt does not restart a running limit, so retries cannot postpone giving up.
    if (!m_limit.isActive())
        m_limit.start();
    m_cloudManager->registerThing(uuid, sn, ref, name);
}

void DeviceRegistrator::connectAndSendMeta(QString uuid, QString cloudId, DeviceDataModSet timestamps)
{
    // The signal may concern another device, so the uuid must match as text, braces included.
    if (m_finished || !m_device || uuid != m_device->uuid().toString(QUuid::WithBraces) || !m_cloudManager)
        return;
    qCDebug(lcZvxDeviceRegister).noquote() << "set registererd id " << Logger::quoted(cloudId);
    if (uuid.isEmpty() || QUuid::fromString(uuid).isNull() || cloudId.isEmpty())
        return;
    // The registrator stays until the store has answered, even past its
    // finish: once in the device, the id must reach cloudIdStored's receivers.
    ++m_storingCloudIds;
    m_device->setCloudId(
        this,
        [this, cloudId] {
            --m_storingCloudIds;
            if (m_device && m_cloudManager)
                Q_EMIT cloudIdStored(m_device, cloudId);
            // finished() skipped the deletion while a store was pending, so the last answer makes
            // up for it. With two pending, the first leaves the count at 1 and the second deletes.
            if (m_finished) {
                // Given up meanwhile: the registration goes no further.
                if (m_storingCloudIds == 0)
                    deleteLater();
                return;
            }
            if (!m_device || !m_cloudManager)
                return;
            m_device->metaTree(this, [this, cloudId](const QVariantMap &tree) {
                if (m_cloudManager)
                    m_cloudManager->onMetaChanged(cloudId, DeviceDataHelper::removeInvalidValues(tree));
            });
        },
        QVariant(cloudId), timestamps);
}

void DeviceRegistrator::storeConfigAndwriteData(QString cloudid, QVariantMap config)
{
    if (m_finished)
        return;
    if (!m_device || !m_cloudManager) {
        qCDebug(lcZvxDeviceRegister) << "Couldn't store config, because member was null.";
        return;
    }
    // A configuration names only a cloud id, so it is compared with the one the device holds. A
    // mismatch is dropped without ending the registration, and a running limit keeps counting.
    m_device->requestCloudId(this, [this, cloudid, config](const QVariant &held) {
        if (!m_device || !held.isValid() || held.toString() != cloudid)
            return;
        m_device->setConfigTree(config, this, [this] {
            if (!m_device)
                return;
            // The read belongs to the sign-in it was taken under, not to the
            // one its answer meets.
            const quint64 generation = m_cloudManager ? m_cloudManager->signInGeneration() : 0;
            m_device->requestDataRead(this, [this, generation](const DeviceRead &read) {
                if (read.id().isEmpty()) {
                    qCWarning(lcZvxDeviceRegister).noquote()
                        << QStringLiteral("Failed to register device with cloud id ") + Logger::quoted(read.id());
                    finish(false);
                    return;
                }
                // If the manager is gone by now, the read is dropped and the registration still
                // ends as successful.
                if (m_cloudManager)
                    m_cloudManager->writeDeviceRead(read, generation);
                finish(true);
            });
        });
    });
}

void DeviceRegistrator::finish(bool state)
{
    // One ending per registrator, whichever of the time limit and the last
    // answer comes first.
    if (m_finished)
        return;
    // Set before the signal goes out, so a receiver that leads back here cannot cause a second
    // ending.
    m_finished = true;
    m_limit.stop();
    Q_EMIT finished(m_device, state);
}
