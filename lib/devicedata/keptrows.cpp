#include "keptrows.h"

#include "storageprovider.h"
#include "storefailure.h"

#include <QDataStream>
#include <QFile>
#include <QLoggingCategory>
#include <QSaveFile>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>

Q_LOGGING_CATEGORY(lcKeptRows, "zvx.device.table")

namespace {

constexpr quint32 kMagic = 0x5a564b52; // "ZVKR"
constexpr quint32 kVersion = 1;
// A device keeps at most a few tables of at most 500 waiting rows each; a
// file claiming more is not ours.
constexpr quint32 kMaxTables = 64;
constexpr quint32 kMaxEntries = 100000;

qint64 rowCount(const QHash<QString, KeptRows::Table> &tables)
{
    qint64 rows = 0;
    for (const KeptRows::Table &table : tables)
        rows += table.rows.size();
    return rows;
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
    if (!file.exists())
        return;
    m_fileExists = true;
    if (!file.open(QIODevice::ReadOnly)) {
        // Kept for a start that can read it; this run's stop writes it
        // anew with these rows unread, so they stay in it.
        qCCritical(lcKeptRows).noquote()
            << QStringLiteral("Cannot read %1, the rows a stop kept for the table: %2; they wait in it")
                   .arg(m_path, file.errorString());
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
    bool sound = in.status() == QDataStream::Ok && magic == kMagic && version == kVersion && tables <= kMaxTables;
    for (quint32 t = 0; sound && t < tables; ++t) {
        QString name;
        quint32 rows = 0;
        in >> name >> rows;
        sound = in.status() == QDataStream::Ok && rows <= kMaxEntries;
        Table table;
        for (quint32 r = 0; sound && r < rows; ++r) {
            qint64 key = 0;
            QVariantMap row;
            in >> key >> row;
            sound = in.status() == QDataStream::Ok;
            table.rows.append({key, row});
        }
        quint32 clears = 0;
        if (sound)
            in >> clears;
        sound = sound && in.status() == QDataStream::Ok && clears <= kMaxEntries;
        for (quint32 c = 0; sound && c < clears; ++c) {
            qint64 upTo = 0;
            qint64 at = 0;
            in >> upTo >> at;
            sound = in.status() == QDataStream::Ok;
            table.clears.append({upTo, at});
        }
        // Stored in key order, as the table takes them.
        std::sort(table.rows.begin(), table.rows.end(),
                  [](const auto &a, const auto &b) { return a.first < b.first; });
        read.insert(name, table);
    }
    if (!sound || !in.atEnd()) {
        file.close();
        QString error;
        const QString keptAs = StoreFailure::setAside(m_path, {}, &error);
        qCCritical(lcKeptRows).noquote()
            << (keptAs.isEmpty()
                    ? QStringLiteral("%1, the rows a stop kept for the table, cannot be read and cannot be set "
                                     "aside (%2); it stays in place")
                          .arg(m_path, error)
                    : QStringLiteral("%1, the rows a stop kept for the table, cannot be read: it is set aside as %2, "
                                     "kept as it is, and its rows are not stored")
                          .arg(m_path, keptAs));
        if (keptAs.isEmpty())
            m_untaken.insert(QString(), {});
        else
            m_fileExists = false;
        return;
    }
    m_untaken = read;
    qCInfo(lcKeptRows).noquote() << QStringLiteral("%1 rows that the last stop kept in %2 are stored before new ones")
                                        .arg(rowCount(read))
                                        .arg(m_path);
}

KeptRows::Table KeptRows::take(const QString &table)
{
    if (!m_untaken.contains(table))
        return {};
    Table taken = m_untaken.take(table);
    if (!taken.isEmpty())
        m_unsettled.insert(table);
    return taken;
}

void KeptRows::settled(const QString &table)
{
    if (m_unsettled.remove(table) && m_unsettled.isEmpty() && m_untaken.isEmpty() && m_kept.isEmpty())
        removeFile();
}

void KeptRows::keep(const QString &table, const Table &unstored)
{
    if (!unstored.isEmpty())
        m_kept.insert(table, unstored);
}

bool KeptRows::save()
{
    QHash<QString, Table> all = m_untaken;
    all.remove(QString()); // a file that could not be read stays as it is
    for (auto it = m_kept.cbegin(); it != m_kept.cend(); ++it)
        all.insert(it.key(), it.value());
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
        qCCritical(lcKeptRows).noquote()
            << QStringLiteral("%1 rows that a table did not take before the stop are lost: they cannot be kept in "
                              "%2 (%3). The device's tree leaves out the lists they came from.")
                   .arg(rowCount(m_kept))
                   .arg(m_path, error);
        return false;
    }
    m_fileExists = true;
    qCWarning(lcKeptRows).noquote()
        << QStringLiteral("%1 rows that a table did not take before the stop are kept in %2: the next start "
                          "stores them first")
               .arg(rowCount(all))
               .arg(m_path);
    return true;
}

bool KeptRows::write(const QHash<QString, Table> &tables, QString *error) const
{
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = file.errorString();
        return false;
    }
    // Device data: for the service alone, as its stores.
    if (::fchmod(file.handle(), S_IRUSR | S_IWUSR) != 0) {
        *error = QString::fromLocal8Bit(strerror(errno));
        file.cancelWriting();
        return false;
    }
    QDataStream out(&file);
    out.setVersion(QDataStream::Qt_6_4);
    out << kMagic << kVersion << quint32(tables.size());
    for (auto it = tables.cbegin(); it != tables.cend(); ++it) {
        out << it.key() << quint32(it->rows.size());
        for (const auto &[key, row] : it->rows)
            out << key << row;
        out << quint32(it->clears.size());
        for (const auto &[upTo, at] : it->clears)
            out << upTo << at;
    }
    if (out.status() != QDataStream::Ok || !file.commit()) {
        *error = file.errorString();
        return false;
    }
    return true;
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
    qCInfo(lcKeptRows).noquote() << QStringLiteral("The rows kept in %1 are stored").arg(m_path);
}
