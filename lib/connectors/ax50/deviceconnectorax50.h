#pragma once

#include "abstractdeviceconnector.h"

class DeviceConnectorAX50Private;
class DeviceConnectorAX50Worker;

// Connector of an Ardenix50 (type 6): keeps the device's data in step with
// its HTTP JSON interface at the address Pavex discovery stored in
// "internal.pavex.ip", and follows changes of that address.
//
// Report PDFs are stored only after changePDFStorageOption(true); the owner
// emits it with the sign-in state and on every change of it.
class DeviceConnectorAX50 : public AbstractDeviceConnector
{
    Q_OBJECT

public:
    Q_INVOKABLE explicit DeviceConnectorAX50(QObject *parent = nullptr);
    ~DeviceConnectorAX50() override;

    DeviceConnectorAX50Worker *worker() const;

signals:
    void changePDFStorageOption(bool downloadPDFOption);

public slots:
    void setReportPDFStorageOption(bool downloadPDFOption);
    void connect() override;
    void disconnect() override;
    void init() override;

private:
    Q_DECLARE_PRIVATE(DeviceConnectorAX50)
    Q_DISABLE_COPY(DeviceConnectorAX50)
};
