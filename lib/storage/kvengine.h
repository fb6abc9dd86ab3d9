#pragma once

#include <QString>
#include <QtGlobal>

// A small key/value engine over LMDB with the calls and result codes the
// key/value file store is written against: open (optionally creating the
// file), begin, store, remove, fetch (with a size probe), a walk over the
// keys of a prefix, commit, rollback, close.
// One handle is used by one thread at a time. The data file is exactly the
// path given, with LMDB's lock file "<path>-lock" beside it. LMDB writes the
// lock file through a shared map, where a page without room is a SIGBUS:
// its blocks are taken beforehand, and where a file system cannot keep them
// (it copies on write, or cannot take them) the lock file lives in memory,
// in a folder of the user's own (KvLockFolder), and "<path>-lock" links to
// it; it goes with the last process that leaves the store. Opens of
// different paths go on side by side.
// A read past the end of the data file (one cut short while open, or
// damaged so that a record reaches past its end) faults instead of failing:
// the call that meets it, and every later one on the file's handles,
// answers Corrupt, and what LMDB had open on the file is left as it is until
// the process ends (KvFault); the path's next open makes a new environment
// and lock file.
namespace KvEngine {

// Results of the calls. A failure answers the store code of its cause
// (StoreFailure::classify, StorageProvider's codes), but for the call's own
// mistakes (Empty, Limit, Invalid) and Broken.
enum Result : int {
    Ok = 0,
    Empty = -3,     // empty key
    NotFound = -6,
    Limit = -7,     // key longer than the engine allows
    Invalid = -9,   // no handle, or arguments that make no call
    Corrupt = -24,  // not a store of this engine, or its pages do not hold together
    Full = -73,     // no room on the disk for this process
    ReadOnly = -75, // may not be written now: a read-only file system, no access
    // A write of the file's header failed (no room on a file system that
    // copies on write, say): the handle takes no transaction any more until
    // it is closed and the file opened anew (see retire()).
    Broken = -76,
    NoDescriptors = -77,
    Locked = -78,   // another process holds the store's lock file or reader slots
    MapFull = -79,  // the map at its size (ZVXKVMAPSIZE), or a transaction at its most
    Failed = -80,   // any other cause (a fault of the disk, a directory where the file belongs)
};

enum OpenMode : unsigned {
    OpenReadOnly = 0x1,
    OpenReadWrite = 0x2,
    OpenCreate = 0x4, // read and write, creating the file when missing
    // Read only, neither making nor using the lock file: a look into a file
    // that no handle has open. A reader that makes the lock file needs room
    // on the disk for it.
    OpenWithoutLock = 0x8,
};

struct Database;

// On failure *db stays null and, when given, *reason says why; the result
// is the code of its cause: Full when the disk has no room for the files'
// first pages (a store this open created is removed again, so that a later
// open starts afresh), Corrupt when the file is not a store or its pages do
// not hold together (a file cut short, say: it is checked before any read
// could fault on it, see KvFileCheck), Failed for a file that is missing
// without OpenCreate. A ZVXKVMAPSIZE that is no size of at least 64 KiB is ignored
// with a warning.
int open(Database **db, const QString &path, unsigned mode, QString *reason = nullptr);
int close(Database *db);

// An explicit write transaction; store() outside one commits by itself.
// A failed store or commit aborts the transaction, so the next write starts
// afresh.
int begin(Database *db);
int store(Database *db, const void *key, int keyLength, const void *data, qint64 dataLength);
// Deletes the record of the key; NotFound when there is none, which leaves an
// explicit transaction usable. Any other failure aborts it, as with store().
int remove(Database *db, const void *key, int keyLength);
// With a null buffer *length receives the size of the stored value;
// otherwise up to *length bytes are copied and *length is set to the count.
int fetch(Database *db, const void *key, int keyLength, void *buffer, qint64 *length);
// Hands the stored value to consumer without copying it first (one lookup
// instead of a size probe and a copy); a non-zero consumer result is returned.
using Consumer = int (*)(const void *data, qint64 length, void *userData);
int fetchCallback(Database *db, const void *key, int keyLength, Consumer consumer, void *userData);
// The same lookup in a read transaction of its own: may be called from any
// thread, also while the handle's own thread works with it. It sees every
// committed write.
int fetchConcurrent(Database *db, const void *key, int keyLength, Consumer consumer, void *userData);
// Hands every record whose key begins with prefix (every record for an empty
// prefix) to visitor, in ascending byte order of the keys, all from one
// transaction: the open write transaction, else one read. A non-zero visitor
// result ends the walk and is returned; no record is Ok.
using Visitor = int (*)(const void *key, int keyLength, const void *data, qint64 length, void *userData);
int walkPrefix(Database *db, const void *prefix, int prefixLength, Visitor visitor, void *userData);
int commit(Database *db);
int rollback(Database *db);
// After Broken: the next open of the path makes a new environment, while
// handles still open on the broken one keep it until they close; until the
// last of them has closed, an open of the path (but one without lock file)
// answers Locked, which is waited for.
void retire(Database *db);

// Largest key the engine accepts, in bytes.
int maxKeyLength(Database *db);
// The size of the file's map in bytes: what its data may take at most
// (ZVXKVMAPSIZE, or more when the file already held more); 0 without handle.
qint64 mapSize(Database *db);

} // namespace KvEngine
