#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

// A file replaced as a whole: the bytes go to a new file beside it, which
// takes its place only once every byte was written and synced to the disk.
// A failure at any step (no room, no access, an I/O error) leaves the
// earlier file as it was and removes the new one: a file is never left
// shorter than what a caller was told is in it.
namespace WholeFile {

// Writes bytes to path with the given permission bits (subject to the
// umask). Returns 0 once the file holds them, else the errno of the step
// that failed; error (optional) then says which and why.
int write(const QString &path, const QByteArray &bytes, mode_t mode, QString *error = nullptr);

} // namespace WholeFile
