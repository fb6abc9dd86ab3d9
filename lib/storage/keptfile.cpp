/*
 * Turns a list of byte records into one file and back, and clears the file away once it has
 * served. Saving builds the whole image in memory, a header and then length-prefixed records, and
 * hands it to WholeFile in one piece. Loading opens the path through a guarded open, checks the
 * header and each length against the caller's bounds, and returns either all the records or none.
 * A file whose contents fail a check goes to setAside, while one that merely could not be opened
 * is left where it is. No state is kept between calls.
 */
#include "keptfile.h"

#include "storefailure.h"
#include "wholefile.h"

#include <QDataStream>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QLoggingCategory>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr quint32 kMagic = 0x5a564b46; // "ZVKF"
// Compared for equality in load, so a file of any other version, older or newer, is set aside and
// not interpreted.
constexpr quint32 kVersion = 1;

} // namespace

KeptFile::Opening KeptFile::openToRead(QFile *file, QString *error)
{
    const QByteArray name = QFile::encodeName(file->fileName());
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Saved first, since the existence check below may change errno.
        const int code = errno;
        if (!QFileInfo::exists(file->fileName()))
            return Opening::Absent;
        *error = QString::fromLocal8Bit(std::strerror(code));
        return Opening::Failed;
    }
    struct stat info{};
    // Asks the descriptor, not the path, so the type checked is that of the very file read later,
    // even if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return Opening::Failed;
    }
    if (!S_ISREG(info.st_mode)) {
        *error = S_ISDIR(info.st_mode) ? QStringLiteral("it is a folder")
            : S_ISFIFO(info.st_mode)   ? QStringLiteral("it is a FIFO")
                                       : QStringLiteral("it is no regular file");
        ::close(fd);
        return Opening::NoFile;
    }
    // Once this succeeds, file owns the descriptor and closes it.
    if (!file->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        *error = file->errorString();
        ::close(fd);
        return Opening::Failed;
    }
    return Opening::Opened;
}

int KeptFile::save(const QString &path, quint32 kind, const QList<QByteArray> &records, QString *error)
{
    if (records.isEmpty()) {
        QFile file(path);
        // A file that was never there counts as removed, so saving nothing twice succeeds both
        // times.
        if (file.remove() || !file.exists())
            return 0;
        if (error)
            *error = file.errorString();
        return EIO;
    }
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_4);
    // Four 32-bit fields, 16 bytes in all. Records of 3 and 5 bytes then give 16 + (4 + 3) + (4 +
    // 5) = 32 bytes.
    out << kMagic << kVersion << kind << quint32(records.size());
    for (const QByteArray &record : records) {
        out << quint32(record.size());
        out.writeRawData(record.constData(), int(record.size()));
    }
    if (out.status() != QDataStream::Ok) {
        if (error)
            *error = QStringLiteral("the records cannot be written out");
        return ENOMEM;
    }
    return WholeFile::write(path, bytes, S_IRUSR | S_IWUSR, error);
}

KeptFile::Read KeptFile::load(const QString &path, quint32 kind, const Bounds &bounds,
                              const QLoggingCategory &category, const QString &what)
{
    Read read;
    QFile file(path);
    QString unopened;
    switch (openToRead(&file, &unopened)) {
    case Opening::Absent:
        return read;
    case Opening::NoFile:
        // Holds nothing a stop wrote, and would stand in the next one's way.
        read.stays = !setAside(path, category, what, unopened);
        return read;
    case Opening::Failed:
        qCCritical(category).noquote()
            << QStringLiteral("Cannot read %1, the %2 a stop kept: %3; they wait in it").arg(path, what, unopened);
        // Failing to open says nothing about the contents, so the file is not set aside and a
        // later load can still read it.
        read.stays = true;
        return read;
    case Opening::Opened:
        break;
    }
    QDataStream in(&file);
    in.setVersion(QDataStream::Qt_6_4);
    quint32 magic = 0;
    quint32 version = 0;
    quint32 fileKind = 0;
    quint32 count = 0;
    in >> magic >> version >> fileKind >> count;
    QString why;
    if (in.status() != QDataStream::Ok || magic != kMagic || version != kVersion || fileKind != kind)
        why = QStringLiteral("it is no file of this kind and version");
    else if (count > quint32(bounds.records))
        why = QStringLiteral("it claims %1 records, more than a stop keeps (%2)").arg(count).arg(bounds.records);
    // Never exceeds bounds.bytes. The check compares with what is left, not with a sum: with a
    // bound of 100 and 60 taken, a size of 50 is refused because 50 > 40.
    qsizetype total = 0;
    for (quint32 i = 0; why.isEmpty() && i < count; ++i) {
        quint32 size = 0;
        in >> size;
        // Checked before the record is read: nothing grows past the bounds.
        if (in.status() != QDataStream::Ok) {
            why = QStringLiteral("it ends early");
        } else if (qsizetype(size) > bounds.bytes - total) {
            why = QStringLiteral("its records claim more than the %1 bytes a stop keeps").arg(bounds.bytes);
        } else {
            // Left unfilled because the read overwrites all of it; after a short read why is set
            // and the record is dropped below.
            QByteArray record(qsizetype(size), Qt::Uninitialized);
            if (in.readRawData(record.data(), int(size)) != int(size))
                why = QStringLiteral("it ends early");
            total += size;
            read.records.append(record);
        }
    }
    if (why.isEmpty() && !in.atEnd())
        why = QStringLiteral("it holds more than its records");
    if (why.isEmpty())
        return read;
    // Records read before the fault are dropped too, so the caller never gets part of a list.
    read.records.clear();
    file.close();
    read.stays = !setAside(path, category, what, why);
    return read;
}

bool KeptFile::setAside(const QString &path, const QLoggingCategory &category, const QString &what,
                        const QString &why)
{
    QString error;
    // An empty name means the file could not be moved, and error then holds the reason.
    const QString keptAs = StoreFailure::setAside(path, {}, &error);
    if (keptAs.isEmpty()) {
        qCCritical(category).noquote()
            << QStringLiteral("%1, the %2 a stop kept, cannot be read (%3) and cannot be set aside (%4); it stays "
                              "in place")
                   .arg(path, what, why, error);
        return false;
    }
    qCCritical(category).noquote()
        << QStringLiteral("%1, the %2 a stop kept, cannot be read (%3): it is set aside as %4, kept as it is, "
                          "and what it holds is not handed on")
               .arg(path, what, why, keptAs);
    return true;
}

bool KeptFile::remove(const QString &path, const QLoggingCategory &category)
{
    QFile file(path);
    // Success means the path is free afterwards, so a file already gone is no failure.
    if (file.remove() || !file.exists())
        return true;
    qCWarning(category).noquote() << QStringLiteral("Cannot remove %1 (%2)").arg(path, file.errorString());
    return false;
}
