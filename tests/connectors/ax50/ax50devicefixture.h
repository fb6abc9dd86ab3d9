/*
 * Builds a started Device for connector tests and turns its callback-based calls into blocking
 * ones. The setters and readers pass a callback to the device and run the event loop until it has
 * been called or ten seconds are over. Setters report a time-out as false, while readers then
 * return an empty result, which looks the same as a device that holds nothing.
 */
#pragma once

#include "device.h"
#include "mappinghelper.h"
#include "starteddevice.h"

#include <QDir>
#include <QDirIterator>

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

// A real device (worker thread and stores) with the items an Ardenix50
// connector works on, and blocking helpers to look into it.
namespace AX50DeviceFixture {

// Text that is not valid JSON, or whose top level is not an object, gives an empty map and no
// error.
inline QVariantMap fromJson(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object().toVariantMap();
}

// The caller owns the device. Report rows and the report range both belong to the reports item
// declared here.
inline std::unique_ptr<Device> startedDevice()
{
    return TestSupport::startedDevice(fromJson(R"({"deviceData": {"type": "DeviceData", "children": {
        "info": {"type": "GroupDeviceData", "children": {"sn": {"type": "ValueDeviceData"},
            "ref": {"type": "ValueDeviceData"}, "name": {"type": "ValueDeviceData"}}},
        "internal": {"type": "GroupDeviceData", "children": {"pavex": {"type": "GroupDeviceData", "children": {
            "ip": {"type": "ValueDeviceData"}}}}},
        "reports": {"type": "ReportDeviceData"}}}})"));
}

// True means only that the callback came in time. The flag is declared before the context object
// and so outlives it.
inline bool waitDone(const std::function<void(QObject *, AbstractDevice::Done)> &call)
{
    bool done = false;
    QObject context;
    call(&context, [&done] { done = true; });
    return QTest::qWaitFor([&] { return done; }, 10000);
}

inline bool setValues(AbstractDevice *device, const QVariantMap &tree)
{
    return waitDone([&](QObject *c, AbstractDevice::Done d) { device->setValueTree(tree, c, d); });
}

// An invalid QVariant leaves that bound out of the tree: with highest 7 and an invalid lowest,
// only highestReportId is sent.
inline bool setReportRange(AbstractDevice *device, const QVariant &highest, const QVariant &lowest)
{
    QVariantMap config;
    if (highest.isValid())
        config.insert(QStringLiteral("highestReportId"), highest);
    if (lowest.isValid())
        config.insert(QStringLiteral("lowestReportId"), lowest);
    // Nothing to set counts as success, and the device is not called.
    if (config.isEmpty())
        return true;
    const QVariantMap tree{{"deviceData", QVariantMap{{"children", QVariantMap{{"reports", QVariantMap{{"config", config}}}}}}}};
    return waitDone([&](QObject *c, AbstractDevice::Done d) { device->setConfigTree(tree, c, d); });
}

// {"highestReportId": ..., "lowestReportId": ...} as the device holds them.
inline QVariantMap reportRange(AbstractDevice *device)
{
    QVariantMap result;
    bool done = false;
    QObject context;
    device->configTree(QStringLiteral("reports"), &context, [&](const QVariantMap &tree) {
        result = tree.value(QStringLiteral("reports")).toMap().value(QStringLiteral("config")).toMap();
        done = true;
    });
    (void)QTest::qWaitFor([&] { return done; }, 10000);
    return result;
}

// The rows of a table item ("reports", "messages"), oldest first.
inline QVariantList rows(AbstractDevice *device, const QString &table)
{
    QVariantList result;
    bool done = false;
    QObject context;
    device->value(
        table, &context,
        [&](const QVariant &value) {
            result = value.toList();
            done = true;
        },
        QDateTime::fromMSecsSinceEpoch(0, Qt::UTC));
    (void)QTest::qWaitFor([&] { return done; }, 10000);
    QVariantList plain;
    for (const QVariant &row : std::as_const(result)) {
        const QVariantMap map = row.toMap();
        // Unwraps the content of a row: {"report": {"id": 5}} becomes {"id": 5}. A row without the
        // key is kept whole.
        const QString key = table == QLatin1String("reports") ? QStringLiteral("report") : QStringLiteral("message");
        plain << (map.contains(key) ? map.value(key) : row);
    }
    return plain;
}

// Files below dir (hidden ones too), relative to it, sorted.
inline QStringList filesBelow(const QString &dir)
{
    QStringList files;
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(dir).relativeFilePath(it.next());
    // QDirIterator promises no order, so sorting is what lets callers compare the list with a
    // fixed one.
    files.sort();
    return files;
}

} // namespace AX50DeviceFixture
