#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QLoggingCategory>
#include <QString>
#include <QStringList>
#include <QUuid>

Q_DECLARE_LOGGING_CATEGORY(lcDeviceManager)

// What a device's stored value tree says of it, read without starting the
// device and without making any file (also on a full disk).
struct StoredTree
{
    enum class Kind {
        Named, // the store opens and names its serial
        // The store opens and names none, or it and every other file of the
        // device are missing or empty, and the device's table holds no row:
        // what a start killed while it made the device leaves. Nothing in it
        // is lost with it.
        Unnamed,
        // The store opens (or is missing or empty) and names no serial,
        // while the device's table holds rows or cannot be read to tell: a
        // device whose tree was set aside before its serial's next data
        // came. Its serial is unknown, and its table may hold data.
        Blank,
        Damaged, // not a store, or its pages do not hold together
        // The tree store is gone while another file of the device holds
        // bytes: its serial cannot be known, and it may hold data.
        Treeless,
        // It cannot be read now (no access, too few descriptors, ...): it
        // may hold data.
        Unreadable,
    };
    Kind kind = Kind::Unnamed;
    QString serial;
};
StoredTree readStoredTree(const QUuid &uuid);
// The serial in a cached device's stored value tree; empty when it has none
// or the file cannot be read. Looks at the tree store only.
QString storedDeviceSerial(const QUuid &uuid);

// The judgement of the device stores in the configuration folder: which
// device each belongs to, which serial it names, and what becomes of the
// files no registered device uses. No file that may hold data (a tree that
// names a serial or cannot be read, a table with rows or one that cannot be
// read) is ever deleted: such files are kept where they are, or set aside
// with every file of their device, and said. Only a device none of whose
// files holds data goes. Lives on the registry thread; no device of the
// uuids it judges may have its stores open.
class DeviceStoreFolder
{
public:
    // The registry made anew from the stores in the folder.
    struct Rebuilt
    {
        // The devices it names, in the order of their files' names, with
        // the serials their trees name.
        QList<QUuid> uuids;
        QHash<QUuid, QString> serials;
        // Every store read, those set aside too.
        QHash<QUuid, StoredTree> judged;
    };
    // Reads every device store in the folder. Of several naming one serial
    // (a copy, a device made twice) the one whose tree was written last is
    // registered; the others, and devices whose serial cannot be known
    // (damaged, gone, or blank beside a table that may hold rows), are set
    // aside with every file. Stores that cannot be read now stay
    // registered. Those that name no serial and hold nothing stay
    // registered with keepUnnamed, else go with removeOrphans(). why: the
    // first words of the critical line that lists them; none is said when
    // no device is found.
    static Rebuilt rebuild(const QString &why, bool keepUnnamed);
    // The store files of devices the registry does not name (known): those
    // of a device that holds nothing (left by a process killed while it made
    // it) are deleted; set aside where the tree names a serial, is damaged,
    // is gone or names none beside a table that may hold rows; kept where
    // the tree cannot be read now. judged: stores read already.
    static void removeOrphans(const QList<QUuid> &known, const QHash<QUuid, StoredTree> &judged = {});
    // Moves every file of the device aside as "<file>.<why>-<UTC time>",
    // over none set aside before: no start takes them for a device again,
    // and nothing of them is lost. The suffix; empty when a file could not
    // be moved.
    static QString setAside(const QUuid &uuid, const QString &why);
    // Says that a device's files were set aside (suffix), or could not be.
    static void sayAside(const QUuid &uuid, const StoredTree &tree, const QString &suffix, const QString &why);
    // When a device's tree store was last written: of two devices of one
    // serial, the one in use.
    static QDateTime treeWritten(const QUuid &uuid);
    // Whether the device's table holds a row, or cannot be read to tell (a
    // file that is no table, a hot journal, a lock held elsewhere): false
    // only for a table that is missing, empty or without rows.
    static bool tableMayHoldRows(const QUuid &uuid);
};
