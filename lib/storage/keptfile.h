#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

class QFile;
class QLoggingCategory;

// What waits in memory for a store or a device at a clean stop, kept in a
// file of its own until the next start hands it on: a list of records,
// each the holder's own bytes, under a kind the holder names. Written
// whole, owner-only, every byte checked (see WholeFile): a file replaced
// for a stop that cannot write it stays as it was. Read back with bounds on
// the count and the bytes of its records, checked before anything is read
// for them; a file that breaks them, or is of another kind, or cannot be
// read, is set aside as "<file>.damaged-<UTC time>", never deleted.
namespace KeptFile {

struct Bounds
{
    int records = 0;
    qsizetype bytes = 0; // of all records together
};

enum class Opening {
    Opened,
    Absent,
    NoFile, // something other than a regular file: nothing to read
    Failed,
};

// Opens file (its name set) to read without waiting on what is at its
// path: a FIFO there (or a link to one, or to a device) would hold a plain
// open, and the start, for good. Only a regular file is opened; error says
// why not, for NoFile and Failed.
Opening openToRead(QFile *file, QString *error);

// Writes the records (none: the file goes). 0 on success, else the errno of
// the step that failed; error says why.
int save(const QString &path, quint32 kind, const QList<QByteArray> &records, QString *error);

struct Read
{
    QList<QByteArray> records;
    // The file is there and stays: it could not be read now, nor set aside.
    bool stays = false;
};

// The records of the file, in their order; none when there is no file or
// it was set aside (a critical line of the category says why, naming what
// for the holder's items).
Read load(const QString &path, quint32 kind, const Bounds &bounds, const QLoggingCategory &category,
          const QString &what);

// Sets the file aside, since why (a critical line of the category says
// so); false when it could not be and stays in place.
bool setAside(const QString &path, const QLoggingCategory &category, const QString &what, const QString &why);

// Removes the file; false (and a warning of the category) when it stays.
bool remove(const QString &path, const QLoggingCategory &category);

} // namespace KeptFile
