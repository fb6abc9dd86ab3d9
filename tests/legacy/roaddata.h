#pragma once

// What the road tests send the running connector as the imaging software
// (Software frames of a serial, with message lists) and read back from the
// stores in its data folder.
#include "testprocess.h"

#include <QByteArray>
#include <QDirIterator>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

namespace RoadData {

// A Software frame's JSON: the serial, its image count and, when given, its
// given name.
inline QByteArray softwareJson(const QString &serial, int images, const QString &givenName = QString())
{
    const QString given = givenName.isEmpty() ? QString() : QStringLiteral(R"("GivenName":"%1",)").arg(givenName);
    return QStringLiteral(R"({"DataFormat":"Software","DataVersion":"1.0","DeviceInformation":{"SerialNumber":"%1",)"
                          R"(%3"ProductName":"LumoSoft Station","ReferenceNumber":"5710100010",)"
                          R"("ScannedImagesCount":%2}})")
        .arg(serial)
        .arg(images)
        .arg(given)
        .toUtf8();
}

// The texts of the message list messagesJson() sends under that name.
inline QStringList messageTexts(const QString &list)
{
    QStringList texts;
    for (int i = 0; i < 20; ++i)
        texts << QStringLiteral("wait %1 %2").arg(list).arg(i, 2, 10, QLatin1Char('0'));
    return texts;
}

// A Software frame with a message list of 20 whose texts name the list.
inline QByteArray messagesJson(const QString &serial, int images, const QString &list)
{
    QStringList messages;
    const QStringList texts = messageTexts(list);
    for (int i = 0; i < texts.size(); ++i)
        messages << QStringLiteral(R"({"Code":%1,"Text":"%2"})").arg(100 + i).arg(texts.at(i));
    QByteArray json = softwareJson(serial, images);
    json.chop(1);
    return json + R"(,"DeviceWarningsAndErrors":[)" + messages.join(QLatin1Char(',')).toUtf8() + "]}";
}

// A Software frame's JSON; with a list name, three message rows whose
// texts name it ("row <list> <i>"), with codes from firstCode on.
inline QByteArray threeRowsJson(const QString &serial, int images, const QString &list, int firstCode)
{
    QByteArray json = softwareJson(serial, images);
    if (list.isEmpty())
        return json;
    QStringList rows;
    for (int i = 0; i < 3; ++i)
        rows << QStringLiteral(R"({"Code":%1,"Text":"row %2 %3"})").arg(firstCode + i).arg(list).arg(i);
    json.chop(1);
    return json + R"(,"DeviceWarningsAndErrors":[)" + rows.join(QLatin1Char(',')).toUtf8() + "]}";
}

// The texts of the message rows whose texts begin with prefix that the SQL
// stores matching pattern below folder hold, in the order of their keys;
// stores without a message table add none.
inline QStringList rowsIn(const QString &folder, const QString &pattern, const QString &prefix)
{
    QStringList texts;
    QDirIterator stores(folder, {pattern}, QDir::Files, QDirIterator::Subdirectories);
    while (stores.hasNext()) {
        TestProcess sqlite;
        sqlite.start(QStringLiteral("sqlite3"),
                     {QStringLiteral("-readonly"), QStringLiteral("-cmd"), QStringLiteral(".timeout 5000"), stores.next(),
                      QStringLiteral("SELECT msg FROM messages WHERE msg LIKE '%1%' ORDER BY insertTimestamp;")
                          .arg(prefix)});
        if (!sqlite.waitForFinished(TestProcess::WaitMs) || sqlite.exitCode() != 0)
            continue; // no message table
        texts << QString::fromUtf8(sqlite.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    return texts;
}

// The "wait " rows of messagesJson()'s lists.
inline QStringList waitRowsIn(const QString &folder, const QString &pattern = QStringLiteral("*.db"))
{
    return rowsIn(folder, pattern, QStringLiteral("wait "));
}

// The "row " rows of threeRowsJson()'s lists in a device's table.
inline QStringList deviceRowsIn(const QString &folder, const QString &uuid)
{
    return rowsIn(folder, QStringLiteral("cache-%1.db").arg(uuid), QStringLiteral("row "));
}

// The device uuid in a store file's name ("trees-{…}.db").
inline QString uuidIn(const QString &file)
{
    static const QRegularExpression uuid(QStringLiteral("\\{[-0-9a-fA-F]{36}\\}"));
    return uuid.match(file).captured(0);
}

// The files of the devices' key/value stores in folder.
inline QStringList treeFiles(const QString &folder)
{
    QStringList names;
    QDirIterator it(folder, {QStringLiteral("trees-*.db")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        names << it.next();
    names.sort();
    return names;
}

} // namespace RoadData
