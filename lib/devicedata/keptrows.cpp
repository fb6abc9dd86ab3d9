#include "keptrows.h"

#include "boundedvariant.h"
#include "keptfile.h"
#include "storageprovider.h"
#include "storefailure.h"
#include "unstoredrows.h"
#include "wholefile.h"

#include <QDataStream>
#include <QFile>
#include <QLoggingCategory>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>

Q_LOGGING_CATEGORY(lcKeptRows, "zvx.device.table")

namespace {

constexpr quint32 kMagic = 0x5a564b52; // "ZVKR"
// Version 2 says which rows wait for keys of their own (Table::unkeyedFrom);
// a file of version 1 holds none such.
constexpr quint32 kVersion = 2;
// What a stop keeps, at most: a device has a few tables, and of each no more
// rows and all-clears than wait for its store. A file claiming more is not
// ours, and is not read into memory.
constexpr quint32 kMaxTables = 64;
constexpr quint32 kMaxRows = UnstoredRows::DefaultMaxRows;
constexpr quint32 kMaxClears = UnstoredRows::MaxClears;
// Insert keys are times in ms: none lies past the year 9999, so new keys
// above them stay far from the type's end.
constexpr qint64 kMaxKey = 253402300799999;
// A row's values as a frame can bring them (JSON that Qt reads is nested
// less than 1024 deep; no connector takes an answer over 64 MiB), read
// without recursion past them.
constexpr BoundedVariant::Bounds kRowBounds{1024, qint64(64) << 20, qint64(1) << 20};

bool validKey(qint64 key)
{
    return key > 0 && key <= kMaxKey;
}

qint64 rowCount(const QHash<QString, KeptRows::Table> &tables)
{
    qint64 rows = 0;
    for (const KeptRows::Table &table : tables)
        rows += table.rows.size();
    return rows;
}

// The rows of tables whose key the file's tables do not hold.
qint64 rowsNotIn(const QHash<QString, KeptRows::Table> &tables, const QHash<QString, KeptRows::Table> &file)
{
    qint64 rows = 0;
    for (auto it = tables.cbegin(); it != tables.cend(); ++it) {
        QSet<qint64> held;
        for (const auto &row : file.value(it.key()).rows)
            held.insert(row.first);
        for (const auto &row : it->rows)
            rows += held.contains(row.first) ? 0 : 1;
    }
    return rows;
}

// Adds to table the rows and all-clears of from it lacks, in key order, as
// long as it stays within what a start reads.
void carry(KeptRows::Table *table, const KeptRows::Table &from)
{
    QSet<qint64> keys;
    for (const auto &row : std::as_const(table->rows))
        keys.insert(row.first);
    for (const auto &row : from.rows) {
        if (!keys.contains(row.first) && table->rows.size() < qsizetype(kMaxRows)) {
            keys.insert(row.first);
            table->rows.append(row);
        }
    }
    std::sort(table->rows.begin(), table->rows.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    // Keys that wait for the table's lie above its own, in both: what waits
    // stays marked.
    if (from.unkeyedFrom > 0)
        table->unkeyedFrom =
            table->unkeyedFrom > 0 ? qMin(table->unkeyedFrom, from.unkeyedFrom) : from.unkeyedFrom;
    for (const auto &clear : from.clears) {
        if (!table->clears.contains(clear) && table->clears.size() < qsizetype(kMaxClears))
            table->clears.append(clear);
    }
}

} // namespace

qint64 KeptRows::Table::newestKey() const
{
    qint64 newest = rows.isEmpty() ? 0 : rows.constLast().first;
    for (const auto &clear : clears)
        newest = qMax(newest, clear.first);
    return newest;
}

QString KeptRows::pathOf(const QString &sqlStoreName)
{
    return StorageProvider::filesOf(Types::Sql, sqlStoreName).constFirst() + QStringLiteral("-unstored");
}

KeptRows *KeptRows::of(StorageProvider *sqlStore)
{
    if (!sqlStore)
        return nullptr;
    if (auto *existing = sqlStore->findChild<KeptRows *>(QString(), Qt::FindDirectChildrenOnly))
        return existing;
    return new KeptRows(pathOf(sqlStore->name()), sqlStore);
}

KeptRows::KeptRows(const QString &path, QObject *parent)
    : QObject(parent)
    , m_path(path)
{
    load();
}

void KeptRows::load()
{
    QFile file(m_path);
    QString unopened;
    const KeptFile::Opening opening = KeptFile::openToRead(&file, &unopened);
    if (opening == KeptFile::Opening::Absent)
        return;
    m_fileExists = true;
    if (opening == KeptFile::Opening::NoFile) {
        // A FIFO or a folder in its place holds no rows, and would stand in
        // the way of every stop's file.
        setAside(unopened);
        return;
    }
    if (opening == KeptFile::Opening::Failed) {
        // Kept for a start that can read it: this run neither removes it
        // nor writes over it, so its rows stay in it.
        qCCritical(lcKeptRows).noquote()
            << QStringLiteral("Cannot read %1, the rows a stop kept for the table: %2; they wait in it")
                   .arg(m_path, unopened);
        m_untaken.insert(QString(), {}); // the file is not removed
        return;
    }
    QDataStream in(&file);
    in.setVersion(QDataStream::Qt_6_4);
    quint32 magic = 0;
    quint32 version = 0;
    quint32 tables = 0;
    in >> magic >> version >> tables;
    QHash<QString, Table> read;
    // Why the file is not read, or empty.
    QString why;
    const auto refuse = [&in, &why](const QString &reason) {
        if (why.isEmpty())
            why = in.status() == QDataStream::Ok ? reason : QStringLiteral("it ends early or is damaged");
        return false;
    };
    bool sound = in.status() == QDataStream::Ok && magic == kMagic && (version == 1 || version == kVersion)
        ? (tables <= kMaxTables
               || refuse(QStringLiteral("it claims %1 tables, more than a stop keeps (%2)").arg(tables).arg(kMaxTables)))
        : refuse(QStringLiteral("it is no file of kept rows of this version"));
    for (quint32 t = 0; sound && t < tables; ++t) {
        QString name;
        qint64 unkeyedFrom = 0;
        quint32 rows = 0;
        in >> name;
        if (version > 1)
            in >> unkeyedFrom;
        in >> rows;
        // Checked before anything is read for them: no list grows past
        // what a stop keeps.
        sound = (in.status() == QDataStream::Ok && !name.isEmpty() && !read.contains(name))
            ? (unkeyedFrom == 0 || validKey(unkeyedFrom)
                   || refuse(QStringLiteral("it marks keys of table %1 from %2 on as waiting for keys of their own")
                                 .arg(name)
                                 .arg(unkeyedFrom)))
                && (rows <= kMaxRows
                   || refuse(QStringLiteral("it claims %1 rows for table %2, more than a stop keeps (%3)")
                                 .arg(rows)
                                 .arg(name)
                                 .arg(kMaxRows)))
            : refuse(QStringLiteral("it names a table twice or without a name"));
        Table table;
        table.unkeyedFrom = unkeyedFrom;
        for (quint32 r = 0; sound && r < rows; ++r) {
            qint64 key = 0;
            QVariantMap row;
            QString unread;
            in >> key;
            // A row beyond the bounds leaves the stream failed, its reason said.
            if (in.status() == QDataStream::Ok && !BoundedVariant::read(in, &row, kRowBounds, &unread) && why.isEmpty())
                why = QStringLiteral("a row of table %1 %2").arg(name, unread);
            sound = (in.status() == QDataStream::Ok && validKey(key))
                || refuse(QStringLiteral("a row of table %1 has no insert key (%2)").arg(name).arg(key));
            table.rows.append({key, row});
        }
        quint32 clears = 0;
        if (sound)
            in >> clears;
        sound = sound
            && ((in.status() == QDataStream::Ok && clears <= kMaxClears)
                || refuse(QStringLiteral("it claims %1 all-clears for table %2, more than a stop keeps (%3)")
                              .arg(clears)
                              .arg(name)
                              .arg(kMaxClears)));
        for (quint32 c = 0; sound && c < clears; ++c) {
            qint64 upTo = 0;
            qint64 at = 0;
            in >> upTo >> at;
            sound = (in.status() == QDataStream::Ok && validKey(upTo))
                || refuse(QStringLiteral("an all-clear of table %1 has no key bound (%2)").arg(name).arg(upTo));
            table.clears.append({upTo, at});
        }
        // Stored in key order, as the table takes them; each key once, as
        // the table holds it.
        std::sort(table.rows.begin(), table.rows.end(),
                  [](const auto &a, const auto &b) { return a.first < b.first; });
        if (sound
            && std::adjacent_find(table.rows.cbegin(), table.rows.cend(),
                                  [](const auto &a, const auto &b) { return a.first == b.first; })
                != table.rows.cend())
            sound = refuse(QStringLiteral("it holds a key of table %1 twice").arg(name));
        read.insert(name, table);
    }
    if (sound && !in.atEnd())
        sound = refuse(QStringLiteral("it holds more than its tables"));
    if (!sound) {
        file.close();
        setAside(why);
        return;
    }
    m_untaken = read;
    m_onDisk = read;
    qCInfo(lcKeptRows).noquote() << QStringLiteral("%1 rows that the last stop kept in %2 are stored before new ones")
                                        .arg(rowCount(read))
                                        .arg(m_path);
}

void KeptRows::setAside(const QString &why)
{
    QString error;
    const QString keptAs = StoreFailure::setAside(m_path, {}, &error);
    qCCritical(lcKeptRows).noquote()
        << (keptAs.isEmpty()
                ? QStringLiteral("%1, the rows a stop kept for the table, cannot be read (%2) and cannot be set "
                                 "aside (%3); it stays in place")
                      .arg(m_path, why, error)
                : QStringLiteral("%1, the rows a stop kept for the table, cannot be read (%2): it is set aside as "
                                 "%3, kept as it is, and its rows are not stored")
                      .arg(m_path, why, keptAs));
    if (keptAs.isEmpty())
        m_untaken.insert(QString(), {});
    else
        m_fileExists = false;
}

KeptRows::Table KeptRows::take(const QString &table)
{
    if (!m_untaken.contains(table))
        return {};
    Table taken = m_untaken.take(table);
    if (!taken.isEmpty())
        m_unsettled.insert(table, taken);
    return taken;
}

void KeptRows::settled(const QString &table)
{
    if (m_unsettled.remove(table) && m_unsettled.isEmpty() && m_untaken.isEmpty() && m_kept.isEmpty())
        removeFile();
}

bool KeptRows::rekeyed(const QString &table, const Table &now)
{
    if (!m_unsettled.contains(table))
        return true;
    m_unsettled.insert(table, now);
    QHash<QString, Table> disk = m_onDisk;
    if (now.isEmpty())
        disk.remove(table);
    else
        disk.insert(table, now);
    if (disk.isEmpty()) {
        removeFile();
        return true;
    }
    QString error;
    if (!write(disk, &error)) {
        // They are sent all the same: a start killed after they are stored
        // and before the file goes may store them once more, under new keys.
        qCCritical(lcKeptRows).noquote()
            << QStringLiteral("%1 cannot be written with the keys table %2 gave the rows it kept that waited for "
                              "them (%3); they are stored all the same, and a start killed before the file goes "
                              "may store them twice")
                   .arg(m_path, table, error);
        return false;
    }
    m_fileExists = true;
    m_onDisk = disk;
    return true;
}

bool KeptRows::keep(const QString &table, const Table &unstored)
{
    if (unstored.isEmpty())
        return true;
    // Never more than the start reads: beyond it, the table's rows are
    // lost (save() says so).
    // As save() writes them: those kept now, those the file held that are
    // not taken yet, and those taken from it that are not stored yet.
    QSet<QString> written;
    for (const auto *held : {&m_kept, &m_untaken, &m_unsettled}) {
        for (auto it = held->cbegin(); it != held->cend(); ++it) {
            if (!it.key().isEmpty())
                written.insert(it.key());
        }
    }
    const qsizetype tables = written.size();
    const bool another = !written.contains(table);
    if (table.isEmpty() || unstored.rows.size() > qsizetype(kMaxRows) || unstored.clears.size() > qsizetype(kMaxClears)
        || (another && tables >= qsizetype(kMaxTables))) {
        m_notKeptRows += unstored.rows.size();
        ++m_notKeptTables;
        return false;
    }
    m_kept.insert(table, unstored);
    return true;
}

bool KeptRows::save()
{
    if (m_notKeptTables > 0) {
        qCCritical(lcKeptRows).noquote()
            << QStringLiteral("%1 rows of %2 tables that did not take them before the stop are lost: %3 keeps at "
                              "most %4 tables of %5 rows and %6 all-clears each")
                   .arg(m_notKeptRows)
                   .arg(m_notKeptTables)
                   .arg(m_path)
                   .arg(kMaxTables)
                   .arg(kMaxRows)
                   .arg(kMaxClears);
        m_notKeptRows = 0;
        m_notKeptTables = 0;
    }
    QHash<QString, Table> all = m_untaken;
    all.remove(QString()); // a file that could not be read stays as it is
    for (auto it = m_kept.cbegin(); it != m_kept.cend(); ++it)
        all.insert(it.key(), it.value());
    // What a table took from the file and has not stored goes into the new
    // one too, whatever the table handed over: a stop never writes less than
    // the file it replaces holds.
    for (auto it = m_unsettled.cbegin(); it != m_unsettled.cend(); ++it)
        carry(&all[it.key()], it.value());
    if (m_untaken.contains(QString())) {
        // The file could not be read at the start: it is not written over.
        if (m_kept.isEmpty())
            return true;
        qCCritical(lcKeptRows).noquote()
            << QStringLiteral("%1 rows that a table did not take before the stop are lost: they cannot be kept in "
                              "%2 (it could not be read at the start, and is not written over)")
                   .arg(rowCount(m_kept))
                   .arg(m_path);
        return false;
    }
    if (all.isEmpty()) {
        removeFile();
        return true;
    }
    QString error;
    if (!write(all, &error)) {
        // The earlier file, if any, stays as it was: what it holds is kept.
        const qint64 lost = rowsNotIn(all, m_onDisk);
        const qint64 held = rowCount(m_onDisk);
        if (lost == 0) {
            qCWarning(lcKeptRows).noquote()
                << QStringLiteral("%1 cannot be written anew (%2); it stays as it was and holds all %3 rows that a "
                                  "table did not take before the stop: the next start stores them first")
                       .arg(m_path, error)
                       .arg(held);
            return true;
        }
        qCCritical(lcKeptRows).noquote()
            << QStringLiteral("%1 rows that a table did not take before the stop are lost: they cannot be kept in "
                              "%2 (%3). The device's tree leaves out the lists they came from.%4")
                   .arg(lost)
                   .arg(m_path, error,
                        held > 0 ? QStringLiteral(" The file stays as it was, with the %1 rows it held").arg(held)
                                 : QString());
        return false;
    }
    m_fileExists = true;
    m_onDisk = all;
    qCWarning(lcKeptRows).noquote()
        << QStringLiteral("%1 rows that a table did not take before the stop are kept in %2: the next start "
                          "stores them first")
               .arg(rowCount(all))
               .arg(m_path);
    return true;
}

bool KeptRows::write(const QHash<QString, Table> &tables, QString *error) const
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_4);
    out << kMagic << kVersion << quint32(tables.size());
    for (auto it = tables.cbegin(); it != tables.cend(); ++it) {
        out << it.key() << it->unkeyedFrom << quint32(it->rows.size());
        for (const auto &[key, row] : it->rows)
            out << key << row;
        out << quint32(it->clears.size());
        for (const auto &[upTo, at] : it->clears)
            out << upTo << at;
    }
    if (out.status() != QDataStream::Ok) {
        *error = QStringLiteral("the rows cannot be written out");
        return false;
    }
    // Device data: for the service alone, as its stores. Reported kept only
    // once every byte is on the disk; else the earlier file stays.
    return WholeFile::write(m_path, bytes, S_IRUSR | S_IWUSR, error) == 0;
}

void KeptRows::removeFile()
{
    if (!m_fileExists)
        return;
    QFile file(m_path);
    if (!file.remove() && file.exists()) {
        // Its rows are in the table: a later start sends them again and the
        // table leaves them as they are.
        qCWarning(lcKeptRows).noquote()
            << QStringLiteral("Cannot remove %1 (%2); its rows are stored").arg(m_path, file.errorString());
        return;
    }
    m_fileExists = false;
    m_onDisk.clear();
    qCInfo(lcKeptRows).noquote() << QStringLiteral("The rows kept in %1 are stored").arg(m_path);
}
