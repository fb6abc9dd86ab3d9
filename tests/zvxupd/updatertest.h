#pragma once

#include <QCryptographicHash>
#include <QFile>
#include <QString>

#include <sys/stat.h>

namespace UpdaterTest {

// Permission bits as the file system holds them (no link followed); -1 when
// the path does not exist.
inline int posixMode(const QString &path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

inline QString sha256(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

} // namespace UpdaterTest
