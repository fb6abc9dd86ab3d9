/*
 * Checks how KeptFile saves a list of records and loads it again, and what becomes of a path whose
 * content it cannot accept. Files are made by save(), by hand with fileOf(), or replaced by a
 * FIFO, a link or a folder; load() must then return the records in order, or none and move the
 * find to a name starting "kept.damaged-". The last test puts leftovers of killed writes in the
 * way of both KeptFile::save and WholeFile::write. Each test function works in its own temporary
 * folder, so no state passes between them.
 */
#include "keptfile.h"
#include "wholefile.h"

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

// load() takes a category to log to.
Q_LOGGING_CATEGORY(lcTestKept, "zvx.test.kept")

namespace {

// Stands in the file's header and is given to load() again; a file with another number is not
// accepted.
constexpr quint32 kKind = 7;
// At most 4 records and 64 bytes, small enough for the rows below to exceed each with a few bytes.
const KeptFile::Bounds kBounds{4, 64};

// A file in the kept form as a writer other than save() may have left it.
QByteArray fileOf(quint32 kind, quint32 count, const QList<QByteArray> &records, const QByteArray &tail = {})
{
    // Takes the count separately from the records, so a file can claim more or fewer than it
    // holds. With one record "a" it is 16 bytes of header, 4 of length and 1 of content, 21 in
    // all, before the tail.
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_4);
    out << quint32(0x5a564b46) << quint32(1) << kind << count;
    for (const QByteArray &record : records) {
        out << quint32(record.size());
        // Raw, because the length was already written above; streaming the QByteArray would write
        // a second one.
        out.writeRawData(record.constData(), int(record.size()));
    }
    return bytes + tail;
}

} // namespace

// The file of what a stop keeps: read back only within its bounds; a file
// that breaks them is set aside as it is, never deleted nor read into memory.
class TestKeptFile : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void keptRecordsComeBackInOrder();
    void aFileBeyondItsBoundsIsSetAsideWhole_data();
    void aFileBeyondItsBoundsIsSetAsideWhole();
    void aPathThatIsNoFileIsSetAsideUnread_data();
    void aPathThatIsNoFileIsSetAsideUnread();
    void aWriteKilledMidwayHoldsNoLaterWriteUp();
};

void TestKeptFile::keptRecordsComeBackInOrder()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("kept"));
    // The empty record in the middle must come back as a record, not be skipped or taken for the
    // end.
    const QList<QByteArray> records{"one", QByteArray(), "three"};
    QString error;
    QCOMPARE(KeptFile::save(path, kKind, records, &error), 0);
    // Neither the group nor others may read what was kept.
    QCOMPARE(QFile::permissions(path) & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
    const KeptFile::Read read = KeptFile::load(path, kKind, kBounds, lcTestKept(), QStringLiteral("records"));
    QCOMPARE(read.records, records);
    QVERIFY(QFile::exists(path)); // until the holder says all went on
    // Saving no records removes the file instead of writing an empty one.
    QCOMPARE(KeptFile::save(path, kKind, {}, &error), 0);
    QVERIFY(!QFile::exists(path));
    // Hidden files are listed as well, so a temporary file left over by save() would be found.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).size(), 0);
}

void TestKeptFile::aFileBeyondItsBoundsIsSetAsideWhole_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // One record above the bound of 4, with 5 bytes of content in all, so the byte bound is not
    // what refuses it.
    QTest::newRow("more records than kept") << fileOf(kKind, 5, {"a", "b", "c", "d", "e"});
    QTest::newRow("a count far beyond the bound") << fileOf(kKind, 0xffffffff, {"a"});
    // Two records are within the count, but their 80 bytes are more than 64.
    QTest::newRow("more bytes than kept") << fileOf(kKind, 2, {QByteArray(40, 'x'), QByteArray(40, 'y')});
    // The tail is a length of 4294967295 followed by three bytes: believing it would mean
    // reserving 4 GiB.
    QTest::newRow("a record claiming 4 GiB") << fileOf(kKind, 1, {}, QByteArray::fromHex("ffffffff") + "abc");
    QTest::newRow("cut short") << fileOf(kKind, 2, {"a"});
    // The record itself is sound; the four bytes behind it are what makes the file damaged.
    QTest::newRow("more than its records") << fileOf(kKind, 1, {"a"}, "junk");
    QTest::newRow("another kind") << fileOf(kKind + 1, 1, {"a"});
    // These 15 bytes do not even fill the 16 of the header.
    QTest::newRow("no kept file at all") << QByteArray("not a kept file");
}

void TestKeptFile::aFileBeyondItsBoundsIsSetAsideWhole()
{
    QFETCH(QByteArray, bytes);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("kept"));
    {
        // Closed at the end of the block, so that load() finds all bytes on disk.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(bytes), bytes.size());
    }
    const KeptFile::Read read = KeptFile::load(path, kKind, kBounds, lcTestKept(), QStringLiteral("records"));
    QVERIFY(read.records.isEmpty());
    QVERIFY(!read.stays);
    QVERIFY(!QFile::exists(path));
    // The rest of the name varies, so it is found by pattern, and there must be exactly one.
    const QStringList aside = QDir(dir.path()).entryList({QStringLiteral("kept.damaged-*")}, QDir::Files);
    QCOMPARE(aside.size(), 1);
    QFile kept(dir.filePath(aside.constFirst()));
    QVERIFY(kept.open(QIODevice::ReadOnly));
    // Moved with its content unchanged, so that it can still be examined.
    QCOMPARE(kept.readAll(), bytes);
}

void TestKeptFile::aPathThatIsNoFileIsSetAsideUnread_data()
{
    QTest::addColumn<QString>("made");
    // A FIFO without a writer blocks a plain open for good: the start hangs.
    QTest::newRow("a FIFO") << QStringLiteral("fifo");
    // Opening a link opens what it points to, so this blocks in the same way.
    QTest::newRow("a symlink to a FIFO") << QStringLiteral("link to fifo");
    QTest::newRow("a folder") << QStringLiteral("folder");
}

void TestKeptFile::aPathThatIsNoFileIsSetAsideUnread()
{
    QFETCH(QString, made);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("kept"));
    // For the link the FIFO gets another name, as the link itself has to stand at the path.
    const QString fifo = made == QLatin1String("fifo") ? path : dir.filePath(QStringLiteral("elsewhere"));
    if (made == QLatin1String("folder"))
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("kept")));
    else
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    if (made == QLatin1String("link to fifo"))
        QVERIFY(QFile::link(fifo, path));
    const KeptFile::Read read = KeptFile::load(path, kKind, kBounds, lcTestKept(), QStringLiteral("records"));
    QVERIFY(read.records.isEmpty());
    QVERIFY(!read.stays);
    // exists() follows a link and is false for a dangling one, so the link itself is asked for
    // too.
    QVERIFY(!QFileInfo(path).exists() && !QFileInfo(path).isSymLink());
    // QDir leaves a FIFO out of its listing unless System is given. The FIFO named "elsewhere"
    // does not match the pattern.
    QCOMPARE(QDir(dir.path()).entryList({QStringLiteral("kept.damaged-*")}, QDir::AllEntries | QDir::System).size(), 1);
    // Its place takes the next stop's file.
    QString error;
    QCOMPARE(KeptFile::save(path, kKind, {"a"}, &error), 0);
    QCOMPARE(KeptFile::load(path, kKind, kBounds, lcTestKept(), QStringLiteral("records")).records,
             QList<QByteArray>{"a"});
}

void TestKeptFile::aWriteKilledMidwayHoldsNoLaterWriteUp()
{
    // A process killed between the new file's write and its rename leaves
    // the new file; a later process of the same id (a container's service
    // has the same one each start) writes the same file under names it left.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("kept"));
    QString error;
    QCOMPARE(KeptFile::save(path, kKind, {"before"}, &error), 0);
    // Takes the first 256 names under this process's own id, such as "kept.new-<pid>-0", as an
    // earlier process of the same id could have left them.
    for (int serial = 0; serial < 256; ++serial) {
        QFile left(QStringLiteral("%1.new-%2-%3").arg(path).arg(::getpid()).arg(serial));
        QVERIFY(left.open(QIODevice::WriteOnly));
        QCOMPARE(left.write("left by a killed write"), qint64(22));
    }
    // Must succeed in spite of the leftovers, and replace the record "before".
    QCOMPARE(KeptFile::save(path, kKind, {"after"}, &error), 0);
    QCOMPARE(KeptFile::load(path, kKind, kBounds, lcTestKept(), QStringLiteral("records")).records,
             QList<QByteArray>{"after"});
    // The same path written through WholeFile directly, which must succeed too.
    QCOMPARE(WholeFile::write(path, "whole", 0600, &error), 0);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The new content has replaced the kept records entirely; nothing of the longer file before it
    // remains.
    QCOMPARE(file.readAll(), QByteArray("whole"));
}

QTEST_GUILESS_MAIN(TestKeptFile)
#include "tst_keptfile.moc"
