#pragma once

#include <QVariant>
#include <QVariantMap>

// Decides what stands in each node of the tree that AX50DeviceDataConverter
// builds: the meta selector gives item types and table headers, the value
// selector values and table rows.
class AX50DeviceDataSelector
{
public:
    virtual ~AX50DeviceDataSelector() = default;
    virtual QVariantMap selectRoot() = 0;
    virtual QVariantMap selectValue(QVariant value) = 0;
    virtual QVariantMap selectProperty(QVariant value) = 0;
    virtual QVariantMap selectGroup() = 0;
    virtual QVariantMap selectMessages(QVariantMap alarm) = 0;
    virtual QVariantMap selectReports(QVariantMap report) = 0;
};

class AX50DeviceDataMetaSelector : public AX50DeviceDataSelector
{
public:
    QVariantMap selectRoot() override;
    QVariantMap selectValue(QVariant value) override;
    QVariantMap selectProperty(QVariant value) override;
    QVariantMap selectGroup() override;
    QVariantMap selectMessages(QVariantMap alarm) override;
    QVariantMap selectReports(QVariantMap report) override;
};

class AX50DeviceDataValueSelector : public AX50DeviceDataSelector
{
public:
    QVariantMap selectRoot() override;
    QVariantMap selectValue(QVariant value) override;
    QVariantMap selectProperty(QVariant value) override;
    QVariantMap selectGroup() override;
    QVariantMap selectMessages(QVariantMap alarm) override;
    QVariantMap selectReports(QVariantMap report) override;
};

namespace AX50 {
// "yyyyMMddHHmmss" in local time as milliseconds since the epoch, in
// decimal text; an empty text when the text is no such time.
QString deviceTimeToMsecsText(const QString &deviceTime);
} // namespace AX50
