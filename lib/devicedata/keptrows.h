#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include <utility>

class StorageProvider;

// The rows a device's tables could not store by the time the device
// stopped (another process held the table locked, the disk was full), kept
// in a file beside the SQL store ("<store file>-unstored", owner-only,
// replaced as a whole) so that the next start stores them, under their own
// keys, before any newer row; no row is lost to a stop as long as the disk
// has room for that file. Rows sent again whose key the table holds already
// are left as they are, so a start killed before the file is removed stores
// nothing twice. Rows keyed while the table's newest keys could not be read
// (another process held it locked all the run) are kept as such, in their
// order: their keys may be an earlier run's, so the next start keys them
// anew above the table's, and writes the file with those keys (see
// rekeyed()) before it sends them. The file goes once every table that had rows in it has
// stored them. A file that claims more than a stop keeps (see keep()) is
// read no further, and like one that cannot be read is set aside, never
// deleted. One per SQL store, a child of it, made on first use (which reads
// the file); used on the device's thread.
class KeptRows : public QObject
{
    Q_OBJECT
public:
    // What one table had not stored: its rows by key, in key order, and the
    // all-clears (up to a key, at a time) it had not taken.
    struct Table
    {
        QList<std::pair<qint64, QVariantMap>> rows;
        QList<std::pair<qint64, qint64>> clears;
        // Rows and all-clear bounds keyed from this one on (0: none) took
        // their keys before the table's newest were known: the keys only
        // give their order. Those below are the table's own keys.
        qint64 unkeyedFrom = 0;
        bool isEmpty() const { return rows.isEmpty() && clears.isEmpty(); }
        // The highest key among the rows and the all-clears' bounds, or 0.
        qint64 newestKey() const;
        // Whether rows or all-clears wait for keys of their own.
        bool unkeyed() const { return unkeyedFrom > 0 && newestKey() >= unkeyedFrom; }
    };

    static KeptRows *of(StorageProvider *sqlStore);
    // The file beside the store of that name.
    static QString pathOf(const QString &sqlStoreName);

    // What the file held for the table, handed to it once: the table stores
    // it and says settled() once it has.
    Table take(const QString &table);
    void settled(const QString &table);
    // The table keyed what it took that waited for keys: now holds it as
    // the table holds it, all under keys of its own. The file is written
    // with it before any of those rows is sent, so that a start killed
    // after they are stored finds them under those keys, and leaves them.
    // False when it could not be written (a line said so).
    bool rekeyed(const QString &table, const Table &now);

    // At the stop: what the table has not stored now. False when it is
    // more than a start reads (more rows or all-clears than wait for a
    // table, or a table too many): its rows are lost, and save() says so.
    bool keep(const QString &table, const Table &unstored);
    // Writes what was kept at this stop, with what the file held for tables
    // that did not take theirs, or removes the file when nothing is left.
    // False when the rows could not be kept (a line said why): they are lost.
    bool save();

private:
    KeptRows(const QString &path, QObject *parent);
    void load();
    // Moves the file aside as damaged, since why; it stays (and is not
    // written over) when it cannot be moved.
    void setAside(const QString &why);
    bool write(const QHash<QString, Table> &tables, QString *error) const;
    void removeFile();

    const QString m_path;
    // Read from the file and not taken yet.
    QHash<QString, Table> m_untaken;
    // Taken and not stored yet, as taken.
    QHash<QString, Table> m_unsettled;
    // What the file on the disk holds, as read or last written.
    QHash<QString, Table> m_onDisk;
    // Kept at this stop.
    QHash<QString, Table> m_kept;
    bool m_fileExists = false;
    // Rows and tables keep() refused at this stop.
    qint64 m_notKeptRows = 0;
    int m_notKeptTables = 0;
};
