#pragma once

#include <QByteArray>

#include <sys/types.h>

// The disk blocks a key/value store's files need, taken before LMDB writes
// them. LMDB writes its lock file through a shared map: a page of it that
// the disk has no room for kills the process (SIGBUS) instead of failing a
// call, so its blocks are taken before LMDB opens it, and every later write
// lands in blocks it holds. A new data file's first writes (the two meta
// pages, the first records) are taken too, so that no half-written meta page
// leaves a file that never opens again.
namespace KvRoom {

// LMDB makes its lock file 8 KiB (126 readers); a new one gets twice that,
// one that size or larger keeps its size.
constexpr off_t LmdbLockSize = 8 * 1024;
constexpr off_t LockReserve = 2 * LmdbLockSize;
constexpr off_t DataReservePages = 4;

// Takes the disk blocks of the file's first bytes without changing its size
// (LMDB still sizes and initialises the file itself); an errno on failure,
// EOPNOTSUPP where the file system cannot take them beforehand.
int reserve(int fd, off_t bytes);
// The same for the file name opened with flags (O_CLOEXEC and O_NOFOLLOW
// added).
int reserve(const QByteArray &name, int flags, off_t bytes);

} // namespace KvRoom
