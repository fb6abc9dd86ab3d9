#pragma once

#include <QString>
#include <QStringList>

// Helpers shared by the test programs.
namespace TestSupport {

// True when the test runs inside a network namespace made for it.
bool insideOwnNetworkNamespace();
// True inside a mount namespace made for the test (tests/support/mountns-run.sh).
bool insideOwnMountNamespace();
// Mounts a tmpfs of that many bytes on the folder; only inside a mount
// namespace of the test's own. Empty on success, else why not.
QString mountSmallFileSystem(const QString &folder, qint64 bytes);
// The same on the test's own PROGRAMDATA, which *folder gets; what went
// wrong, else empty.
QString mountSmallProgramData(qint64 bytes, QString *folder);
// The bytes an unprivileged writer may still take on the folder's file
// system; -1 when it cannot be told.
qint64 freeBytes(const QString &folder);
// Takes every block left on folder's file system with the file filler:
// true once nothing is free.
bool fillFileSystem(const QString &filler, const QString &folder);

// Makes path (an empty file when there is none) read-only for every opener
// by a read-only bind mount over it, as a read-only file system refuses
// writes; only inside a mount namespace of the test's own. umount(8) on
// path ends it.
bool mountReadOnlyFile(const QString &path);

// Directory of the built programs and of the source tree (set by CTest).
QString buildDir();
QString sourceDir();
QString programPath(const QString &name);

// Reads a whole text file; empty when it cannot be read.
QString readTextFile(const QString &path);

// The resident memory of a process in KiB (VmRSS); -1 when it cannot be read.
qint64 residentKiB(qint64 pid);

// The user id of nobody: the other local user of the tests.
constexpr uint OtherUser = 65534;

// A listening local socket at path as another local user makes it: the file
// is that user's and a client's peer credentials name that user (the socket
// listens while the process runs with uid as its effective user). The
// descriptor, or -1 when it cannot be made.
int listenLocalAsUser(const QString &path, uint uid);

// A local socket connected to path as another local user connects: the
// server's peer credentials name that user (the kernel takes them at
// connect(), made with uid as the effective user; the path is still looked
// up as this user). Needs root: the descriptor, or -1.
int connectLocalAsUser(const QString &path, uint uid);

} // namespace TestSupport
