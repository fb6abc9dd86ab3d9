#include "devicestorefolder.h"

#include "device.h"
#include "devicedatakeys.h"
#include "deviceworker.h"
#include "kvengine.h"
#include "logger.h"
#include "storageprovider.h"
#include "storefailure.h"
#include "systemhelper.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>

namespace {

int appendTo(const void *data, qint64 length, void *target)
{
    static_cast<QByteArray *>(target)->append(static_cast<const char *>(data), qsizetype(length));
    return int(KvEngine::Ok);
}

// The serial a stored value tree names; empty when none.
QString serialIn(const QByteArray &tree)
{
    const QJsonValue serial = QJsonDocument::fromJson(tree)
                                  .object()[DeviceDataKeys::DeviceDataRoot][u"children"][u"info"][u"children"][u"sn"]
                                  [u"value"];
    return serial.isString() ? serial.toString() : QString();
}

// Ends a walk at the first tree that names a serial.
constexpr int kFound = 1;
int firstSerial(const void *, int, const void *data, qint64 length, void *target)
{
    auto *serial = static_cast<QString *>(target);
    *serial = serialIn(QByteArray::fromRawData(static_cast<const char *>(data), qsizetype(length)));
    return serial->isEmpty() ? int(KvEngine::Ok) : kFound;
}

QString fileOf(const QUuid &uuid, Types::StorageProviderType type)
{
    for (const auto &store : DeviceWorker::storesOf(uuid)) {
        if (store.first == type)
            return StorageProvider::filesOf(store.first, store.second).value(0);
    }
    return {};
}

// What the tree store alone says.
StoredTree readTree(const QUuid &uuid)
{
    const QString id = uuid.toString(QUuid::WithBraces);
    const QString path = fileOf(uuid, Types::Unqlite);
    const QFileInfo tree(path);
    if (path.isEmpty() || !tree.exists() || tree.size() == 0) {
        // Without a tree to tell: only files that hold nothing are nothing.
        for (const QString &file : Device::storeFiles(uuid)) {
            const QFileInfo info(file);
            if (info.isFile() && info.size() > 0 && file != path && !file.endsWith(QLatin1String("-lock")))
                return {StoredTree::Kind::Treeless, {}};
        }
        return {};
    }
    // Nobody has the file open: the device is not loaded.
    KvEngine::Database *database = nullptr;
    const int opened = KvEngine::open(&database, path, KvEngine::OpenWithoutLock);
    if (opened != KvEngine::Ok)
        return {opened == KvEngine::Corrupt ? StoredTree::Kind::Damaged : StoredTree::Kind::Unreadable, {}};
    const QByteArray key = QStringLiteral("value-%1").arg(id).toUtf8();
    QByteArray value;
    int read = KvEngine::fetchCallback(database, key.constData(), int(key.size()), appendTo, &value);
    QString serial = serialIn(value);
    if (serial.isEmpty() && (read == KvEngine::Ok || read == KvEngine::NotFound)) {
        // A tree kept under another device's uuid (a file copied or put
        // back by hand) names a serial too: what it holds is not nothing.
        static const QByteArray prefix("value-");
        read = KvEngine::walkPrefix(database, prefix.constData(), int(prefix.size()), firstSerial, &serial);
        if (read == kFound)
            read = KvEngine::Ok;
    }
    KvEngine::close(database);
    if (read != KvEngine::Ok && read != KvEngine::NotFound)
        return {read == KvEngine::Corrupt ? StoredTree::Kind::Damaged : StoredTree::Kind::Unreadable, {}};
    if (serial.isEmpty())
        return {};
    return {StoredTree::Kind::Named, serial};
}

} // namespace

StoredTree readStoredTree(const QUuid &uuid)
{
    StoredTree tree = readTree(uuid);
    // A tree set aside at a start leaves an empty one beside the device's
    // table until its serial's next data: the rows are no leftovers.
    if (tree.kind == StoredTree::Kind::Unnamed && DeviceStoreFolder::tableMayHoldRows(uuid))
        tree.kind = StoredTree::Kind::Blank;
    return tree;
}

QString storedDeviceSerial(const QUuid &uuid)
{
    return readTree(uuid).serial;
}

bool DeviceStoreFolder::tableMayHoldRows(const QUuid &uuid)
{
    const QString path = fileOf(uuid, Types::Sql);
    // Rows a stop could not store are kept beside the table until a start
    // stores them: a file of them is rows too.
    const QFileInfo kept(path + QStringLiteral("-unstored"));
    if (!path.isEmpty() && (kept.isSymLink() || (kept.exists() && (!kept.isFile() || kept.size() > 0))))
        return true;
    const QFileInfo table(path);
    // A journal beside a table that is gone cannot bring rows back alone.
    if (path.isEmpty() || (!table.exists() && !table.isSymLink()) || (table.isFile() && table.size() == 0))
        return false;
    // Read only: nothing is made or rolled back. A hot journal, a write-ahead
    // log without its index, a lock held elsewhere all answer an error here.
    sqlite3 *db = nullptr;
    const int opened = sqlite3_open_v2(QFile::encodeName(path).constData(), &db,
                                       SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
    const auto done = [db](bool rows) {
        sqlite3_close_v2(db);
        return rows;
    };
    if (opened != SQLITE_OK)
        return done(true);
    sqlite3_busy_timeout(db, 0);
    sqlite3_stmt *tables = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name FROM sqlite_schema WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'",
                           -1, &tables, nullptr)
        != SQLITE_OK)
        return done(true);
    QStringList names;
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(tables)) == SQLITE_ROW)
        names << QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(tables, 0)));
    sqlite3_finalize(tables);
    if (step != SQLITE_DONE)
        return done(true);
    for (const QString &name : std::as_const(names)) {
        const QByteArray query =
            QStringLiteral("SELECT 1 FROM \"%1\" LIMIT 1").arg(QString(name).replace(u'"', QLatin1String("\"\""))).toUtf8();
        sqlite3_stmt *any = nullptr;
        if (sqlite3_prepare_v2(db, query.constData(), int(query.size()), &any, nullptr) != SQLITE_OK)
            return done(true);
        const int found = sqlite3_step(any);
        sqlite3_finalize(any);
        if (found != SQLITE_DONE)
            return done(true);
    }
    return done(false);
}

QDateTime DeviceStoreFolder::treeWritten(const QUuid &uuid)
{
    return QFileInfo(fileOf(uuid, Types::Unqlite)).lastModified();
}

DeviceStoreFolder::Rebuilt DeviceStoreFolder::rebuild(const QString &why, bool keepUnnamed)
{
    // Every device keeps its uuid in the names of its store files; its tree
    // store names its serial.
    static const QRegularExpression storeFile(QStringLiteral("^(?:trees|cache)-(\\{[0-9a-fA-F-]{36}\\})\\.db$"));
    const QStringList names = QDir(SystemHelper::configurationBasePath())
                                  .entryList({QStringLiteral("trees-*.db"), QStringLiteral("cache-*.db")},
                                             QDir::Files | QDir::Hidden, QDir::Name);
    Rebuilt rebuilt;
    QList<QUuid> found;
    QHash<QUuid, StoredTree> &judged = rebuilt.judged;
    for (const QString &name : names) {
        const QRegularExpressionMatch match = storeFile.match(name);
        const QUuid uuid(match.captured(1));
        if (!match.hasMatch() || uuid.isNull() || judged.contains(uuid))
            continue;
        found << uuid;
        judged.insert(uuid, readStoredTree(uuid));
    }
    // One device per serial: of several stores naming one (a copy, a device
    // made twice), the one written last is kept.
    QHash<QString, QUuid> bySerial;
    for (const QUuid &uuid : std::as_const(found)) {
        const StoredTree &tree = judged[uuid];
        if (tree.kind != StoredTree::Kind::Named)
            continue;
        const auto held = bySerial.constFind(tree.serial);
        if (held == bySerial.cend() || treeWritten(uuid) > treeWritten(*held))
            bySerial.insert(tree.serial, uuid);
    }
    QStringList unnamed;
    QStringList unreadable;
    for (const QUuid &uuid : std::as_const(found)) {
        const StoredTree &tree = judged[uuid];
        const QString id = uuid.toString(QUuid::WithBraces);
        switch (tree.kind) {
        case StoredTree::Kind::Named:
            if (bySerial.value(tree.serial) != uuid) {
                sayAside(uuid, tree, setAside(uuid, QStringLiteral("unregistered")),
                         QStringLiteral("device %1 has the same serial and is kept")
                             .arg(bySerial.value(tree.serial).toString(QUuid::WithBraces)));
                continue;
            }
            rebuilt.serials.insert(uuid, tree.serial);
            break;
        case StoredTree::Kind::Unnamed:
        case StoredTree::Kind::Blank:
            if (keepUnnamed) {
                unnamed << id;
                break;
            }
            if (tree.kind == StoredTree::Kind::Unnamed)
                continue; // what a killed start left: its files go with removeOrphans()
            Q_FALLTHROUGH();
        case StoredTree::Kind::Damaged:
        case StoredTree::Kind::Treeless:
            // Its serial is unknown: registered, it would hold a place for
            // good and its serial's next data would make a second device.
            sayAside(uuid, tree,
                     setAside(uuid, tree.kind == StoredTree::Kind::Damaged ? QStringLiteral("damaged")
                                                                           : QStringLiteral("unregistered")),
                     QStringLiteral("its device cannot be known again; its serial's next data make a new device"));
            continue;
        case StoredTree::Kind::Unreadable:
            // It may hold data: registered with its files, it is loaded once
            // its store opens.
            unreadable << id;
            break;
        }
        rebuilt.uuids << uuid;
    }
    if (rebuilt.uuids.isEmpty())
        return rebuilt;
    qCCritical(lcDeviceManager).noquote()
        << QStringLiteral("%1. It is made anew from the device stores in the folder: %2 devices, %3 of them with "
                          "their serial%4%5.")
               .arg(why)
               .arg(rebuilt.uuids.size())
               .arg(rebuilt.serials.size())
               .arg(unnamed.isEmpty()
                        ? QString()
                        : QStringLiteral("; these name none in their stores and cannot be matched to a serial: "
                                         "they stay registered with their files, and their serials' next data "
                                         "make new devices: %1")
                              .arg(unnamed.join(QLatin1Char(' '))))
               .arg(unreadable.isEmpty()
                        ? QString()
                        : QStringLiteral("; the stores of these cannot be read now (the store's line says why): they "
                                         "stay registered with their files and are loaded once their stores open: %1")
                              .arg(unreadable.join(QLatin1Char(' '))));
    return rebuilt;
}

QString DeviceStoreFolder::setAside(const QUuid &uuid, const QString &why)
{
    const QString stamp = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
    QStringList files;
    for (const QString &file : Device::storeFiles(uuid)) {
        const QFileInfo info(file);
        if (info.exists() || info.isSymLink())
            files << file;
    }
    // One suffix for every file of the device, over none set aside before
    // (by an earlier set-aside, or the store's own, of the same second):
    // each move takes its name only while it is free, in one step.
    for (int n = 1; n < 100; ++n) {
        const QString suffix =
            n == 1 ? QStringLiteral(".%1-%2").arg(why, stamp) : QStringLiteral(".%1-%2-%3").arg(why, stamp).arg(n);
        int rc = 0;
        qsizetype moved = 0;
        for (; moved < files.size(); ++moved) {
            rc = StoreFailure::moveNoReplace(files.at(moved), files.at(moved) + suffix);
            if (rc != 0)
                break;
        }
        if (rc == 0)
            return suffix;
        // All or none: a device is never left half in place.
        while (--moved >= 0)
            StoreFailure::moveNoReplace(files.at(moved) + suffix, files.at(moved));
        if (rc != EEXIST)
            return {};
    }
    return {};
}

void DeviceStoreFolder::removeOrphans(const QList<QUuid> &known, const QHash<QUuid, StoredTree> &judged)
{
    // The file stores of a device (key/value with its lock file, SQL with its
    // journals and the rows a stop kept beside it); the volatile cache has
    // no file.
    static const QRegularExpression storeFile(QStringLiteral(
        "^(?:trees|cache)-(\\{[0-9a-fA-F-]{36}\\})\\.db(?:-lock|-journal|-wal|-shm|-unstored)?$"));
    QDir dir(SystemHelper::configurationBasePath());
    // A lock file kept in memory leaves a link whose target went with the
    // last process that had the store open: only System lists it.
    const QStringList names = dir.entryList({QStringLiteral("trees-*"), QStringLiteral("cache-*")},
                                            QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    QList<QUuid> unknown;
    QHash<QUuid, QStringList> filesOf;
    for (const QString &name : names) {
        const QRegularExpressionMatch match = storeFile.match(name);
        const QUuid uuid(match.captured(1));
        if (!match.hasMatch() || uuid.isNull() || known.contains(uuid))
            continue;
        if (!filesOf.contains(uuid))
            unknown << uuid;
        filesOf[uuid] << name;
    }
    for (const QUuid &uuid : std::as_const(unknown)) {
        const StoredTree tree = judged.contains(uuid) ? judged.value(uuid) : readStoredTree(uuid);
        const QString id = uuid.toString(QUuid::WithBraces);
        switch (tree.kind) {
        case StoredTree::Kind::Unnamed:
            // A device a killed start began to make: it never held data.
            for (const QString &name : filesOf.value(uuid)) {
                if (dir.remove(name))
                    qCInfo(lcDeviceManager).noquote()
                        << QStringLiteral("Removed the store file %1, which no registered device uses").arg(name);
                else
                    qCWarning(lcDeviceManager).noquote()
                        << QStringLiteral("Cannot remove the store file %1, which no registered device uses").arg(name);
            }
            break;
        case StoredTree::Kind::Named:
        case StoredTree::Kind::Blank:
        case StoredTree::Kind::Damaged:
        case StoredTree::Kind::Treeless:
            sayAside(uuid, tree, setAside(uuid, tree.kind == StoredTree::Kind::Damaged
                                                    ? QStringLiteral("damaged")
                                                    : QStringLiteral("unregistered")),
                     QStringLiteral("no registered device uses them"));
            break;
        case StoredTree::Kind::Unreadable:
            // It may hold data: kept where it is, for a start that can read it.
            qCWarning(lcDeviceManager).noquote()
                << QStringLiteral("The store files of device %1 are not used by any registered device, and its tree "
                                  "store cannot be read now (the store's line says why, if any): they are kept "
                                  "where they are")
                       .arg(id);
            break;
        }
    }
}

void DeviceStoreFolder::sayAside(const QUuid &uuid, const StoredTree &tree, const QString &suffix, const QString &why)
{
    const QString id = uuid.toString(QUuid::WithBraces);
    QString what = QStringLiteral("of serial %1").arg(Logger::quoted(tree.serial));
    if (tree.kind == StoredTree::Kind::Damaged)
        what = QStringLiteral("whose tree store is damaged");
    else if (tree.kind == StoredTree::Kind::Treeless)
        what = QStringLiteral("whose tree store is gone");
    else if (tree.kind == StoredTree::Kind::Blank)
        what = QStringLiteral("whose tree store names no serial beside a table that may hold rows");
    if (suffix.isEmpty()) {
        qCCritical(lcDeviceManager).noquote()
            << QStringLiteral("The store files of device %1 %2 cannot be set aside (%3): they are kept where they are")
                   .arg(id, what, why);
        return;
    }
    qCCritical(lcDeviceManager).noquote()
        << QStringLiteral("The store files of device %1 %2 are set aside as trees-%1.db%3 and cache-%1.db%3 (%4); "
                          "nothing of them is deleted")
               .arg(id, what, suffix, why);
}
