#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QString>

// Where the key/value stores keep what lives in memory for this user: the
// lock files of stores on a file system that copies on write, and the notes
// of files closed cleanly. A folder in memory that no other user can make,
// replace or fill, checked as the socket folders are (checkSocketFolder), in
// this order:
//   the user's runtime folder ($XDG_RUNTIME_DIR, else /run/user/<uid>) when
//   it is the user's own, mode 0700, in memory: "<it>/zorvex";
//   for root, the service's runtime folder where /run is in memory:
//   "/run/zorvex/locks";
//   "/dev/shm/zorvex-<uid>", which another user may have made first.
namespace KvLockFolder {

// The first folder of the list that fits, made when missing, as its real
// path. Empty when none fits, with *why saying why each does not and what to
// do.
QByteArray find(QString *why);

// Every folder of the list that fits now, the first first. A lock file
// another process of the user put in one of them is used where it is, so
// that processes that see different runtime folders still share it.
QByteArrayList usable();

// Whether folder lies in memory (tmpfs, ramfs).
bool inMemory(const QByteArray &folder);

} // namespace KvLockFolder
