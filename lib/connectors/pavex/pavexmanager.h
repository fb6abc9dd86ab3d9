#pragma once

#include "pavexinformation.h"

#include "networkhelper.h"

#include <QMap>
#include <QObject>
#include <QVariantMap>

// Network settings a connector asks to apply: "mac", "dhcp", "addr1",
// "mask1", "gateway", "location", each as text.
using DevicePavexSettings = QVariantMap;

class PavexManagerPrivate;

// The rest of the connector's way to the Pavex protocol: filters discovery
// answers, asks accepted devices for their data, keeps one merged record per
// serial number and applies network settings.
class PavexManager : public QObject
{
    Q_OBJECT
public:
    explicit PavexManager(QObject *parent = nullptr);
    ~PavexManager() override;

    void start(int detectionIntervalMin, int detectionIntervalMax);
    void stop();
    void removeDevice(const QString &sn);
    int detectionInterval() const;
    QMap<QString, PavexInformation> devices() const;
    PavexManagerPrivate *privatePart() const { return d; }

public Q_SLOTS:
    void setInterfaceFilter(StringFilter interfaceFilter);
    // Results: networkConfigSent once the settings are handed to the peer;
    // then networkConfigApplied once the device's next get answer shows
    // the values, networkConfigApplicationFailed for invalid settings or no
    // such answer within the confirmation time limit.
    void applyNetworkConfig(DevicePavexSettings conf);

Q_SIGNALS:
    void networkConfigSent(QObject *origin);
    void networkConfigApplied(QObject *origin);
    void networkConfigApplicationFailed(QObject *origin);
    void deviceInformationReceived(PavexInformation information);
    void multipleLegaciesDetected();

private:
    PavexManagerPrivate *d;
};
