#include "sqlstorage.h"
#include "heldsqlitelock.h"
#include "startedstore.h"
#include "storageprovider.h"
#include "storageprovider_p.h"
#include "systemhelper.h"
#include "testprocess.h"

#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QElapsedTimer>
#include <QSqlError>

#include <optional>
#include <QStandardPaths>
#include <QRegularExpression>
#include <QDir>
#include <QFileInfo>
#include <QTest>

#include <limits>
#include <memory>

namespace {

const QString Messages = QStringLiteral("messages");

QVariantMap column(const QString &type, bool key = false, bool autoincrement = false)
{
    QVariantMap spec{{QStringLiteral("type"), type}};
    if (key)
        spec.insert(QStringLiteral("key"), true);
    if (autoincrement)
        spec.insert(QStringLiteral("autoincrement"), true);
    return spec;
}

QVariantMap condition(const QString &op, const QVariant &value, const QString &connect = {})
{
    QVariantMap c{{QStringLiteral("operator"), op}, {QStringLiteral("value"), value}};
    if (!connect.isEmpty())
        c.insert(QStringLiteral("connect"), connect);
    return c;
}

} // namespace

class TestSqlStorage : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void createInsertSelect();
    void createRules();
    void timeIndexServesRangeReads();
    void updateReportsRowsChanged_data();
    void updateReportsRowsChanged();
    void selectForms_data();
    void selectForms();
    void refusedRequests_data();
    void refusedRequests();
    void deleteTakesTheRowsItNames();
    void rowsOfOneInsertGoTogether();
    void aListIsAnsweredRowByRow();
    void aReadDuringAnotherProcesssLockAnswersItsFailure();
    void aReadQueuedBehindALockTimesOutWithACauseThatHeals();
    void aReadWithinATimeEndsWithItBehindALock_data();
    void aReadWithinATimeEndsWithItBehindALock();
    void hostileValuesAreStoredAsData();
    void hostileNamesLeaveDatabaseAlone();
    void threadAndDestruction();
    void fileIsOwnerOnlyAndFailuresAreLogged();
    void fileThatMayNotOpenIsTriedAgain();

private:
    QList<int> write(const QVariantMap &request);
    QVariant select(const QVariantMap &request, QList<int> *errors = nullptr);
    QString sqlite(const QString &sql);
    void insertMessage(const QString &id, qint64 time, const QVariant &tConf = {});
    // The answer of a list insert, row by row.
    SqlStorage::RowsAnswer insertRows(const QVariantList &rows);
    QString ids();

    std::unique_ptr<StorageProvider> m_store;
    QString m_path;
    int m_round = 0;
};

void TestSqlStorage::initTestCase()
{
    SystemHelper::initConfigurationBasePath();
    QVERIFY(!QStandardPaths::findExecutable(QStringLiteral("sqlite3")).isEmpty());
}

void TestSqlStorage::init()
{
    const QString name = QStringLiteral("cache-{%1}").arg(++m_round);
    m_path = SystemHelper::configurationBasePath() + QStringLiteral("/%1.db").arg(name);
    m_store = startedStore(Types::Sql, name);
    QVERIFY(m_store);

    // The table layout of a device's message item.
    QVariantMap columns;
    for (const char *header : {"code", "level", "msg", "confirmable", "id", "alarm_id", "tAdd", "tConf", "tRem"})
        columns.insert(QString::fromLatin1(header), column(QStringLiteral("TEXT")));
    columns.insert(QStringLiteral("insertTimestamp"), column(QStringLiteral("INTEGER"), true));
    columns.insert(QStringLiteral("modifierTimestamp"), column(QStringLiteral("INTEGER")));
    QCOMPARE(write({{"statement", "create"}, {"table", Messages}, {Messages, columns}}), QList<int>());
    QCOMPARE(write({{"statement", "create"}, {"table", "victims"}, {"victims", QVariantMap{{"name", QVariantMap()}}}}), QList<int>());
    QCOMPARE(write({{"statement", "insert"}, {"table", "victims"}, {"victims", QVariantMap{{"name", "Bobby"}}}}), QList<int>());
}

void TestSqlStorage::cleanup()
{
    m_store.reset();
}

QList<int> TestSqlStorage::write(const QVariantMap &request)
{
    QList<int> errors;
    QObject context;
    m_store->write(QString(), request, &context, [&errors](const int &code) { errors << code; });
    m_store->readSync(QString(), {}, QVariantMap{{"table", "victims"}}); // waits until the write ran
    QCoreApplication::processEvents();
    return errors;
}

QVariant TestSqlStorage::select(const QVariantMap &request, QList<int> *errors)
{
    return m_store->readSync(QString(), [errors](const int &code) {
        if (errors)
            *errors << code;
    }, request);
}

QString TestSqlStorage::sqlite(const QString &sql)
{
    TestProcess process;
    process.start(QStringLiteral("sqlite3"), {QStringLiteral("-readonly"), m_path, sql});
    if (!process.waitForFinished(TestProcess::WaitMs))
        return QStringLiteral("<sqlite3 did not finish>");
    return QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError()).trimmed();
}

void TestSqlStorage::insertMessage(const QString &id, qint64 time, const QVariant &tConf)
{
    QVariantMap row{{"code", "0x10"}, {"id", id}, {"insertTimestamp", time}, {"modifierTimestamp", time}};
    if (tConf.isValid())
        row.insert(QStringLiteral("tConf"), tConf);
    QCOMPARE(write({{"statement", "insert"}, {"table", Messages}, {Messages, row}}), QList<int>());
}

void TestSqlStorage::createInsertSelect()
{
    insertMessage(QStringLiteral("a"), 1000);
    insertMessage(QStringLiteral("b"), 2000);
    QList<int> errors;
    const QVariant rows = select({{"statement", "select"}, {"table", Messages}, {"object", "message"},
                                  {Messages, QStringList{"*"}},
                                  {"where", QVariantMap{{"modifierTimestamp", condition(">=", 1500)}}}},
                                 &errors);
    QVERIFY(errors.isEmpty());
    const QVariantList list = rows.toList();
    QCOMPARE(list.size(), 1);
    const QVariantMap row = list.first().toMap().value(QStringLiteral("message")).toMap();
    QCOMPARE(list.first().toMap().keys(), QStringList{"message"});
    QCOMPARE(row.value("id").toString(), QStringLiteral("b"));
    QCOMPARE(row.value("insertTimestamp").toLongLong(), 2000);
    QVERIFY(row.contains(QStringLiteral("tRem")));
    QVERIFY(row.value("tRem").isNull());

    // The driver's error types: a key taken twice fails when the statement
    // runs (reported as a connection error), an unknown column when it is
    // prepared (a statement error).
    QVariantMap duplicate{{"id", "c"}, {"insertTimestamp", 2000}};
    QCOMPARE(write({{"statement", "insert"}, {"table", Messages}, {Messages, duplicate}}), QList<int>{1});
    QCOMPARE(write({{"statement", "insert"}, {"table", Messages}, {Messages, QVariantMap{{"nope", 1}}}}), QList<int>{2});
}

void TestSqlStorage::createRules()
{
    // Columns come out in ascending order; a column without a text type is TEXT.
    QVariantMap columns{{"zeta", QVariant(5)}, {"id", column("INTEGER", true, true)}, {"alpha", QVariantMap()}};
    QCOMPARE(write({{"statement", "create"}, {"table", "t"}, {"t", columns}}), QList<int>());
    QCOMPARE(sqlite(QStringLiteral("SELECT sql FROM sqlite_master WHERE name = 't'")),
             QStringLiteral("CREATE TABLE \"t\"(\"alpha\" TEXT, \"id\" INTEGER PRIMARY KEY AUTOINCREMENT, \"zeta\" TEXT)"));
    // An existing table stays as it was and the statement error is reported,
    // without a warning: that is every start after the first.
    QTest::failOnWarning(QRegularExpression(QStringLiteral("already exists")));
    QCOMPARE(write({{"statement", "create"}, {"table", "t"}, {"t", QVariantMap{{"other", QVariantMap()}}}}), QList<int>{2});
    QCOMPARE(sqlite(QStringLiteral("SELECT count(*) FROM pragma_table_info('t')")), QStringLiteral("3"));
}

void TestSqlStorage::timeIndexServesRangeReads()
{
    const QVariantMap request{{"statement", "index"}, {"table", Messages}, {"columns", QVariantList{"modifierTimestamp"}}};
    // Made once; asking again on a later start changes nothing and is no error.
    QCOMPARE(write(request), QList<int>());
    QCOMPARE(write(request), QList<int>());
    QCOMPARE(sqlite(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = '%1'").arg(Messages)),
             QStringLiteral("%1_modifierTimestamp_idx").arg(Messages));
    // Both reads by change time search the index instead of scanning the table.
    for (const QString &query :
         {QStringLiteral("SELECT * FROM \"%1\" WHERE \"modifierTimestamp\" >= 5").arg(Messages),
          QStringLiteral("SELECT \"modifierTimestamp\" FROM \"%1\" ORDER BY \"modifierTimestamp\" DESC LIMIT 1").arg(Messages)}) {
        const QString plan = sqlite(QStringLiteral("EXPLAIN QUERY PLAN ") + query);
        QVERIFY2(plan.contains(QStringLiteral("INDEX %1_modifierTimestamp_idx").arg(Messages)), qPrintable(plan));
    }
}

void TestSqlStorage::updateReportsRowsChanged_data()
{
    QTest::addColumn<QVariant>("set");
    QTest::addColumn<QVariantMap>("where");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("after");

    // How message items confirm and clear.
    QTest::newRow("confirm by quoted id") << QVariant("tConf = 1700, modifierTimestamp = 5000")
                                          << QVariantMap{{"id", condition("=", "\"b\"")}} << -2
                                          << "a||\nb|1700|";
    QTest::newRow("all-clear where IS NULL") << QVariant("tRem = 6000, modifierTimestamp = 6000")
                                             << QVariantMap{{"tRem", condition("IS", "NULL")}} << -2
                                             << "a||6000\nb||6000";
    QTest::newRow("no row matches") << QVariant("tConf = 1")
                                    << QVariantMap{{"id", condition("=", "'zzz'")}} << -1 << "a||\nb||";
    QTest::newRow("two conditions, default OR") << QVariant("tConf = 'x'")
                                                << QVariantMap{{"id", condition("=", "'a'")}, {"insertTimestamp", condition("=", 2000)}}
                                                << -2 << "a|x|\nb|x|";
    QTest::newRow("two conditions, AND") << QVariant("tConf = 'x'")
                                         << QVariantMap{{"id", condition("=", "'a'", "and")}, {"insertTimestamp", condition("=", 2000)}}
                                         << -1 << "a||\nb||";
    QTest::newRow("set as map") << QVariant(QVariantMap{{"tConf", "it's \"quoted\""}})
                                << QVariantMap{{"id", condition("=", "b")}} << -2
                                << "a||\nb|it's \"quoted\"|";
    QTest::newRow("dangling connector fails") << QVariant("tConf = 1")
                                              << QVariantMap{{"id", condition("=", "'a'")}, {"zz", QVariant(3)}}
                                              << -1 << "a||\nb||";
}

void TestSqlStorage::updateReportsRowsChanged()
{
    QFETCH(QVariant, set);
    QFETCH(QVariantMap, where);
    QFETCH(int, code);
    QFETCH(QString, after);

    insertMessage(QStringLiteral("a"), 1000);
    insertMessage(QStringLiteral("b"), 2000);
    QCOMPARE(write({{"statement", "update"}, {"table", Messages}, {"set", set}, {"where", where}}), QList<int>{code});
    QCOMPARE(sqlite(QStringLiteral("SELECT id, tConf, tRem FROM messages ORDER BY id")), after);
}

void TestSqlStorage::selectForms_data()
{
    QTest::addColumn<QVariant>("request");
    QTest::addColumn<QVariant>("expected");
    QTest::addColumn<QList<int>>("errors");

    const auto row = [](const QString &key, const QVariantMap &values) { return QVariantMap{{key, values}}; };
    QTest::newRow("columns, sort, default object")
        << QVariant(QVariantMap{{"table", Messages}, {Messages, QStringList{"id", "insertTimestamp"}},
                                {"order", QVariantMap{{"insertTimestamp", "desc"}}}})
        << QVariant(QVariantList{row(Messages, {{"id", "b"}, {"insertTimestamp", 2000}}),
                                 row(Messages, {{"id", "a"}, {"insertTimestamp", 1000}})})
        << QList<int>();
    QTest::newRow("newest row only")
        << QVariant(QVariantMap{{"table", Messages}, {Messages, QStringList{"insertTimestamp"}},
                                {"order", QVariantMap{{"insertTimestamp", "DESC"}}}, {"limit", 1}})
        << QVariant(QVariantList{row(Messages, {{"insertTimestamp", 2000}})}) << QList<int>();
    QTest::newRow("limit not a positive number") << QVariant(QVariantMap{{"table", Messages}, {"limit", "1; DROP"}})
                                                 << QVariant() << QList<int>{-1};
    QTest::newRow("limit zero") << QVariant(QVariantMap{{"table", Messages}, {"limit", 0}}) << QVariant()
                                << QList<int>{-1};
    QTest::newRow("LIKE with hostile pattern matches nothing")
        << QVariant(QVariantMap{{"table", Messages}, {Messages, QStringList{"id"}},
                                {"where", QVariantMap{{"id", condition("LIKE", "%' OR '1'='1")}}}})
        << QVariant(QVariantList()) << QList<int>();
    // A read that fails is no empty table: it answers why, and no rows.
    QTest::newRow("missing table: its failure, no rows")
        << QVariant(QVariantMap{{"table", "nothere"}}) << QVariant() << QList<int>{int(QSqlError::StatementError)};
    QTest::newRow("param not a map") << QVariant(QStringLiteral("SELECT * FROM messages"))
                                     << QVariant() << QList<int>{-1};
    QTest::newRow("no table") << QVariant(QVariantMap{{"statement", "select"}}) << QVariant() << QList<int>{-1};
}

void TestSqlStorage::selectForms()
{
    QFETCH(QVariant, request);
    QFETCH(QVariant, expected);
    QFETCH(QList<int>, errors);

    insertMessage(QStringLiteral("a"), 1000);
    insertMessage(QStringLiteral("b"), 2000);
    QList<int> reported;
    QCOMPARE(m_store->readSync(QString(), [&reported](const int &c) { reported << c; }, request), expected);
    QCOMPARE(reported, errors);
}

void TestSqlStorage::refusedRequests_data()
{
    QTest::addColumn<QVariantMap>("request");
    QTest::addColumn<QList<int>>("errors");
    QTest::addColumn<bool>("warns");

    const QVariantMap row{{"id", "x"}};
    QTest::newRow("not a statement") << QVariantMap{{"table", Messages}} << QList<int>() << false;
    QTest::newRow("unknown statement") << QVariantMap{{"statement", "drop"}, {"table", Messages}} << QList<int>{-1} << false;
    QTest::newRow("delete without condition") << QVariantMap{{"statement", "delete"}, {"table", Messages}} << QList<int>{-1} << true;
    QTest::newRow("insert without table") << QVariantMap{{"statement", "insert"}, {"x", row}} << QList<int>{-1} << true;
    QTest::newRow("insert values not a map") << QVariantMap{{"statement", "insert"}, {"table", Messages}, {Messages, 5}} << QList<int>{-1} << true;
    QTest::newRow("create without columns") << QVariantMap{{"statement", "create"}, {"table", "u"}} << QList<int>{-1} << true;
    QTest::newRow("update without table") << QVariantMap{{"statement", "update"}, {"set", "tConf = 1"}} << QList<int>{-1} << true;
    QTest::newRow("update without set") << QVariantMap{{"statement", "update"}, {"table", Messages}} << QList<int>{-1} << true;
    QTest::newRow("index without columns") << QVariantMap{{"statement", "index"}, {"table", Messages}} << QList<int>{-1} << true;
    QTest::newRow("index on a hostile column")
        << QVariantMap{{"statement", "index"}, {"table", Messages}, {"columns", QVariantList{"x\"); DROP TABLE victims; --"}}}
        << QList<int>{-1} << true;
    // A line end after a name is not part of a plain name.
    QTest::newRow("table name with line end")
        << QVariantMap{{"statement", "create"}, {"table", "t\n"}, {"t\n", QVariantMap{{"id", QVariantMap()}}}}
        << QList<int>{-1} << true;
}

void TestSqlStorage::refusedRequests()
{
    QFETCH(QVariantMap, request);
    QFETCH(QList<int>, errors);
    QFETCH(bool, warns);
    if (warns)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("refused a request")));
    QCOMPARE(write(request), errors);
}

// How a message table drops its oldest rows: by a bound condition.
void TestSqlStorage::deleteTakesTheRowsItNames()
{
    insertMessage(QStringLiteral("a"), 1000);
    insertMessage(QStringLiteral("b"), 2000);
    insertMessage(QStringLiteral("c"), 3000);
    QCOMPARE(write({{"statement", "delete"}, {"table", Messages}, {"where", QVariantMap{{"insertTimestamp", condition("<", 3000)}}}}),
             QList<int>());
    QCOMPARE(sqlite(QStringLiteral("SELECT id FROM messages ORDER BY id")), QStringLiteral("c"));
    // A value is data, never SQL text.
    QCOMPARE(write({{"statement", "delete"}, {"table", Messages}, {"where", QVariantMap{{"id", condition("=", "c' OR '1'='1")}}}}),
             QList<int>());
    QCOMPARE(sqlite(QStringLiteral("SELECT id FROM messages ORDER BY id")), QStringLiteral("c"));
}

// A list of rows in one insert (a frame's messages): all of them in one
// transaction; a row that fails leaves the others in and is reported once.
void TestSqlStorage::rowsOfOneInsertGoTogether()
{
    const auto row = [](const QString &id, qint64 time) {
        return QVariantMap{{"code", "1"}, {"id", id}, {"insertTimestamp", time}, {"modifierTimestamp", time}};
    };
    QCOMPARE(write({{"statement", "insert"}, {"table", Messages}, {Messages, QVariantList{row("a", 1), row("b", 2), row("c", 3)}}}),
             QList<int>());
    QCOMPARE(sqlite(QStringLiteral("SELECT id FROM messages ORDER BY id")), QStringLiteral("a\nb\nc"));
    // The same key again, and a column that is no plain name.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Failed to insert 2 of 4 rows in store")));
    const QList<int> errors = write({{"statement", "insert"}, {"table", Messages},
                                     {Messages, QVariantList{row("d", 4), row("e", 1), QVariantMap{{"x y", 1}}, row("f", 6)}}});
    QCOMPARE(errors.size(), 1);
    QCOMPARE(sqlite(QStringLiteral("SELECT id FROM messages ORDER BY id")), QStringLiteral("a\nb\nc\nd\nf"));
    // Sent again after that failure, asking for the outcome: the rows the
    // table holds stay as they are, the rest go in, and the success is said.
    QCOMPARE(write({{"statement", "insert"}, {"table", Messages}, {"existing", "skip"}, {"answer", true},
                    {Messages, QVariantList{row("d", 4), row("f", 6), row("g", 7)}}}),
             QList<int>{SqlStorage::Inserted});
    QCOMPARE(sqlite(QStringLiteral("SELECT id FROM messages ORDER BY id")), QStringLiteral("a\nb\nc\nd\nf\ng"));
    // No rows, and what follows them in their transaction, in order.
    QCOMPARE(write({{"statement", "insert"}, {"table", Messages}, {"answer", true}, {Messages, QVariantList()},
                    {"then", QVariantList{QVariantMap{{"statement", "update"}, {"set", QVariantMap{{"tConf", "x"}}},
                                                      {"where", QVariantMap{{"id", condition("<=", "b")}}}},
                                          QVariantMap{{"statement", "delete"}, {"where", QVariantMap{{"tConf", condition("=", "x")}}}}}}}),
             QList<int>{SqlStorage::Inserted});
    QCOMPARE(sqlite(QStringLiteral("SELECT id FROM messages ORDER BY id")), QStringLiteral("c\nd\nf\ng"));
}

SqlStorage::RowsAnswer TestSqlStorage::insertRows(const QVariantList &rows)
{
    QObject context;
    std::optional<SqlStorage::RowsAnswer> answer;
    static_cast<SqlStorage *>(m_store.get())
        ->insertRows({{"statement", "insert"}, {"table", Messages}, {Messages, rows}}, &context,
                     [&answer](const SqlStorage::RowsAnswer &rowsAnswer) { answer = rowsAnswer; });
    if (!QTest::qWaitFor([&answer] { return answer.has_value(); }, 60000))
        return {};
    return *answer;
}

QString TestSqlStorage::ids()
{
    return sqlite(QStringLiteral("SELECT id FROM messages ORDER BY insertTimestamp")).split(QLatin1Char('\n')).join(QLatin1Char(' '));
}

namespace {

QVariantMap message(const QString &id, qint64 key)
{
    return {{"code", "1"}, {"id", id}, {"insertTimestamp", key}, {"modifierTimestamp", key}};
}

} // namespace

// Every row of a list is answered for what became of it: a row the table
// refuses (another process took its key) is left out and said, the rows
// around it go in and are said to be in; while another process holds the
// file locked no row goes in and none is said to be in.
void TestSqlStorage::aListIsAnsweredRowByRow()
{
    TestProcess peer;
    peer.start(QStringLiteral("sqlite3"), {m_path, QStringLiteral("INSERT INTO messages (id, insertTimestamp) VALUES ('theirs', 2);")});
    QVERIFY(peer.waitForEnd(TestProcess::WaitMs));
    QCOMPARE(peer.exitCode(), 0);

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Failed to insert 1 of 3 rows in store")));
    SqlStorage::RowsAnswer answer = insertRows({message("a", 1), message("b", 2), message("c", 3)});
    QCOMPARE(answer.codes.size(), 3);
    QCOMPARE(answer.codes.at(0), int(SqlStorage::Inserted));
    QVERIFY(answer.codes.at(1) != int(SqlStorage::Inserted));
    QVERIFY(!StorageProvider::mayHeal(answer.codes.at(1)));
    QCOMPARE(answer.codes.at(2), int(SqlStorage::Inserted));
    QVERIFY(!answer.whole());
    QCOMPARE(ids(), QStringLiteral("a theirs c"));

    {
        TestSupport::HeldSqliteLock lock(m_path);
        QVERIFY(lock.held());
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Failed to insert 2 of 2 rows in store")));
        answer = insertRows({message("d", 4), message("e", 5)});
        QCOMPARE(answer.codes.size(), 2);
        QCOMPARE(answer.codes.count(int(SqlStorage::Inserted)), 0);
        QVERIFY(!answer.whole());
    }
    QCOMPARE(ids(), QStringLiteral("a theirs c"));

    // A whole list says so; the rows a table holds are said to be in as
    // they are, when it is sent again.
    answer = insertRows({message("d", 4), message("e", 5)});
    QVERIFY(answer.whole());
    QCOMPARE(answer.codes, QList<int>(2, int(SqlStorage::Inserted)));
    QCOMPARE(ids(), QStringLiteral("a theirs c d e"));
}

// A select while another process holds the file locked: the read answers
// the failure, never an empty table.
void TestSqlStorage::aReadDuringAnotherProcesssLockAnswersItsFailure()
{
    TestSupport::HeldSqliteLock lock(m_path);
    QVERIFY(lock.held());
    QList<int> errors;
    const QVariant rows = select({{"table", Messages}}, &errors);
    QVERIFY(!rows.isValid());
    QCOMPARE(errors.size(), 1);
    QVERIFY(errors.constFirst() != 0);
    lock.letGo();
    errors.clear();
    QCOMPARE(select({{"table", Messages}}, &errors).toList().size(), 0);
    QCOMPARE(errors, QList<int>());
}

// A blocking read queued behind an insert that waits out another process's
// lock gives up at its time limit: the answer is the time-out's own code, a
// cause that goes away (never a code of a request refused for good), and the
// store answers reads again once the lock is let go.
void TestSqlStorage::aReadQueuedBehindALockTimesOutWithACauseThatHeals()
{
    const int limit = StorageWorkerHost::blockingReadTimeout();
    const auto restore = qScopeGuard([limit] { StorageWorkerHost::setBlockingReadTimeout(limit); });
    TestSupport::HeldSqliteLock lock(m_path);
    QVERIFY(lock.held());
    QObject context;
    m_store->write(QString(),
                   QVariantMap{{"statement", "insert"}, {"table", Messages}, {Messages, message("queued", 7)}},
                   &context, {});
    // Far below SQLite's busy wait, which the insert ahead waits out.
    StorageWorkerHost::setBlockingReadTimeout(100);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Blocking read timed out after 100 ms")));
    QList<int> errors;
    QVERIFY(!select({{"table", Messages}}, &errors).isValid());
    QCOMPARE(errors, QList<int>{StorageProvider::TimedOut});
    QVERIFY(StorageProvider::mayHeal(errors.constFirst()));
    QVERIFY(!StorageProvider::wantsRoom(errors.constFirst()));
    StorageWorkerHost::setBlockingReadTimeout(limit);
    lock.letGo();
    errors.clear();
    QVERIFY(select({{"table", Messages}}, &errors).isValid());
    QCOMPARE(errors, QList<int>());
}

void TestSqlStorage::aReadWithinATimeEndsWithItBehindALock_data()
{
    QTest::addColumn<int>("timeMs");
    QTest::addColumn<int>("lockWaitMs");
    QTest::addColumn<bool>("insertAhead");
    // The codes it may end with: the lock's, or, when its wait for the
    // store's thread ends first, the time-out's.
    QTest::addColumn<QList<int>>("codes");
    const QList<int> locked{StorageProvider::Locked};
    const QList<int> either{StorageProvider::Locked, StorageProvider::TimedOut};
    QTest::newRow("its wait for the lock shorter than its time") << 20000 << 300 << false << locked;
    QTest::newRow("its time shorter than SQLite's busy wait") << 300 << std::numeric_limits<int>::max() << false
                                                                << either;
    QTest::newRow("queued behind an insert that waits for the lock")
        << 300 << std::numeric_limits<int>::max() << true << QList<int>{StorageProvider::TimedOut};
}

// A read with a time of its own while another process holds the file
// locked: it ends within that time (or its shorter wait for the lock), not
// after SQLite's busy wait of 5 s, with a cause that goes away; behind an
// insert that waits out the lock it stops waiting for the store's thread
// then, which is no time-out of the store's to log. Once the lock goes it
// reads the rows.
void TestSqlStorage::aReadWithinATimeEndsWithItBehindALock()
{
    QFETCH(int, timeMs);
    QFETCH(int, lockWaitMs);
    QFETCH(bool, insertAhead);
    QFETCH(QList<int>, codes);
    auto *store = qobject_cast<SqlStorage *>(m_store.get());
    QVERIFY(store);
    TestSupport::HeldSqliteLock lock(m_path);
    QVERIFY(lock.held());
    QObject context;
    if (insertAhead)
        m_store->write(QString(),
                       QVariantMap{{"statement", "insert"}, {"table", Messages}, {Messages, message("queued", 7)}},
                       &context, {});
    QList<int> errors;
    const auto failed = [&errors](const int &error) { errors << error; };
    const QVariantMap request{{"statement", "select"}, {"table", Messages}, {Messages, QVariantList{"*"}}};
    QElapsedTimer took;
    took.start();
    QVERIFY(!store->readWithin(request, QDeadlineTimer(timeMs), lockWaitMs, failed).isValid());
    const qint64 elapsed = took.elapsed();
    QCOMPARE(errors.size(), 1);
    QVERIFY2(codes.contains(errors.constFirst()), qPrintable(QString::number(errors.constFirst())));
    QVERIFY(StorageProvider::mayHeal(errors.constFirst()));
    // Its time, and room for a busy machine; half of SQLite's busy wait.
    QVERIFY2(elapsed < 2500, qPrintable(QStringLiteral("ended after %1 ms").arg(elapsed)));
    lock.letGo();
    errors.clear();
    QVERIFY(store->readWithin(request, QDeadlineTimer(TestProcess::WaitMs), lockWaitMs, failed).isValid());
    QCOMPARE(errors, QList<int>());
}

void TestSqlStorage::hostileValuesAreStoredAsData()
{
    const QStringList values = {
        QStringLiteral("'); DROP TABLE victims; --"),
        QStringLiteral("x\" OR \"1\"=\"1"),
        QStringLiteral("1; DELETE FROM victims"),
        QStringLiteral("/* comment */ -- and more"),
        QStringLiteral("Zahnärztin ✓"),
    };
    qint64 time = 10000;
    for (const QString &value : values) {
        ++time;
        QCOMPARE(write({{"statement", "insert"}, {"table", Messages},
                        {Messages, QVariantMap{{"msg", value}, {"id", value}, {"insertTimestamp", time}}}}),
                 QList<int>());
        // Found again by the same text as a where value.
        const QVariantList found = select({{"table", Messages}, {Messages, QStringList{"msg"}},
                                           {"where", QVariantMap{{"id", condition("=", value)}}}}).toList();
        QCOMPARE(found.size(), 1);
        QCOMPARE(found.first().toMap().value(Messages).toMap().value("msg").toString(), value);
        // An update whose where value is hostile touches only its own row.
        QCOMPARE(write({{"statement", "update"}, {"table", Messages}, {"set", QVariantMap{{"tConf", value}}},
                        {"where", QVariantMap{{"id", condition("=", value)}}}}),
                 QList<int>{-2});
    }
    QCOMPARE(sqlite(QStringLiteral("SELECT count(*) FROM messages WHERE msg = id AND tConf = id")),
             QString::number(values.size()));
    QCOMPARE(sqlite(QStringLiteral("SELECT name FROM victims")), QStringLiteral("Bobby"));
}

void TestSqlStorage::hostileNamesLeaveDatabaseAlone()
{
    const QString drop = QStringLiteral("victims; DROP TABLE victims; --");
    const QList<QVariantMap> writes = {
        {{"statement", "create"}, {"table", drop}, {drop, QVariantMap{{"a", QVariantMap()}}}},
        {{"statement", "create"}, {"table", "evil"}, {"evil", QVariantMap{{"a TEXT); DROP TABLE victims; --", QVariantMap()}}}},
        {{"statement", "create"}, {"table", "evil"}, {"evil", QVariantMap{{"a", column("TEXT); DROP TABLE victims; --")}}}},
        {{"statement", "insert"}, {"table", drop}, {drop, QVariantMap{{"name", "x"}}}},
        {{"statement", "insert"}, {"table", "victims"}, {"victims", QVariantMap{{"name\") VALUES ('x'); DROP TABLE victims; --", "x"}}}},
        {{"statement", "update"}, {"table", "victims"}, {"set", "name = 'x' /* */"}},
        {{"statement", "update"}, {"table", "victims"}, {"set", "name = 'x'; DROP TABLE victims"}},
        {{"statement", "update"}, {"table", "victims"}, {"set", "name = (SELECT sql FROM sqlite_master)"}},
        {{"statement", "update"}, {"table", "victims"}, {"set", "name = 'x',"}},
        {{"statement", "update"}, {"table", "victims"}, {"set", QVariantMap{{"name = 'x' --", "y"}}}},
        {{"statement", "update"}, {"table", "victims"}, {"set", "name = 'x'"},
         {"where", QVariantMap{{"name", condition("= 'Bobby' OR 1=1 --", "x")}}}},
        {{"statement", "update"}, {"table", "victims"}, {"set", "name = 'x'"},
         {"where", QVariantMap{{"1=1 OR name", condition("=", "x")}}}},
        {{"statement", "update"}, {"table", "victims"}, {"set", "name = 'x'"},
         {"where", QVariantMap{{"a", condition("=", "x", "OR 1=1 OR")}, {"b", condition("=", "y")}}}},
    };
    for (const QVariantMap &request : writes) {
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("refused a request")));
        QCOMPARE(write(request), QList<int>{-1});
    }
    const QList<QVariantMap> selects = {
        {{"table", drop}},
        {{"table", "victims"}, {"victims", QStringList{"name FROM victims; DROP TABLE victims; --"}}},
        {{"table", "victims"}, {"order", QVariantMap{{"name", "DESC; DROP TABLE victims"}}}},
        {{"table", "victims"}, {"order", QVariantMap{{"name; DROP TABLE victims", "ASC"}}}},
        {{"table", "victims"}, {"where", QVariantMap{{"name", condition("UNION SELECT sql FROM sqlite_master --", "x")}}}},
    };
    for (const QVariantMap &request : selects) {
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("refused a request")));
        QList<int> errors;
        QVERIFY(!select(request, &errors).isValid());
        QCOMPARE(errors, QList<int>{-1});
    }
    QCOMPARE(sqlite(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")),
             QStringLiteral("messages\nvictims"));
    QCOMPARE(sqlite(QStringLiteral("SELECT name FROM victims")), QStringLiteral("Bobby"));
}

void TestSqlStorage::threadAndDestruction()
{
    QThread *thread = m_store->findChild<QThread *>();
    QVERIFY(thread);
    QCOMPARE(thread->objectName(), QStringLiteral("Sql Storage %1").arg(m_store->name()));
    std::atomic<bool> finished{false};
    connect(thread, &QThread::finished, thread, [&finished] { finished = true; }, Qt::DirectConnection);
    for (int n = 0; n < 20; ++n)
        m_store->write(QString(), QVariantMap{{"statement", "insert"}, {"table", Messages},
                                              {Messages, QVariantMap{{"id", n}, {"insertTimestamp", n}}}},
                       nullptr, {});
    m_store.reset();
    QVERIFY(finished.load());
    QCOMPARE(sqlite(QStringLiteral("SELECT count(*) FROM messages")), QStringLiteral("20"));
}

// A cache file holds device data: owner-only like every store, also one
// that an earlier version left readable by all. A failed write is logged
// also when nobody waits for it.
void TestSqlStorage::fileIsOwnerOnlyAndFailuresAreLogged()
{
    QCOMPARE(QFileInfo(m_path).permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
             QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    m_store.reset();
    QVERIFY(QFile::setPermissions(m_path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                              | QFileDevice::ReadOther));
    m_store = startedStore(Types::Sql, QFileInfo(m_path).completeBaseName());
    QVERIFY(m_store);
    QCOMPARE(QFileInfo(m_path).permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
             QFileDevice::ReadOwner | QFileDevice::WriteOwner);

    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("Failed to insert in store cache-\\{\\d+\\} \\(table nowhere\\): code \\d")));
    m_store->write(QString(), QVariantMap{{"statement", "insert"}, {"table", "nowhere"}, {"nowhere", QVariantMap{{"a", 1}}}},
                   nullptr, {});
    m_store->readSync(QString(), {}, QVariantMap{{"table", "victims"}});
}

// A file that cannot be opened (a directory in its place): no statement
// runs on the closed connection, every request is answered with the code of
// a cause that waiting does not mend, the cause is said once with the file,
// and the next request after the directory is gone finds the database as it
// was.
void TestSqlStorage::fileThatMayNotOpenIsTriedAgain()
{
    m_store.reset();
    const QString aside = m_path + QStringLiteral(".aside");
    QVERIFY(QFile::rename(m_path, aside));
    QVERIFY(QDir().mkdir(m_path));
    QTest::failOnWarning(QRegularExpression(QStringLiteral("database not open")));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Cannot open database %1: Is a directory")
                                                              .arg(QRegularExpression::escape(m_path))));
    m_store = startedStore(Types::Sql, QFileInfo(m_path).completeBaseName());
    QVERIFY(m_store);
    QCOMPARE(m_store->openError(), SqlStorage::Failed);
    for (int round = 0; round < 3; ++round) {
        QCOMPARE(write({{"statement", "insert"}, {"table", "victims"}, {"victims", QVariantMap{{"name", "Eve"}}}}),
                 QList<int>{SqlStorage::Failed});
        QList<int> errors;
        QCOMPARE(select({{"table", "victims"}}, &errors), QVariant());
        QCOMPARE(errors, QList<int>{SqlStorage::Failed});
    }

    QVERIFY(QDir().rmdir(m_path));
    QVERIFY(QFile::rename(aside, m_path));
    QCOMPARE(write({{"statement", "insert"}, {"table", "victims"}, {"victims", QVariantMap{{"name", "Eve"}}}}),
             QList<int>());
    QCOMPARE(m_store->openError(), 0);
    QCOMPARE(sqlite(QStringLiteral("SELECT name FROM victims ORDER BY rowid;")), QStringLiteral("Bobby\nEve"));
}

QTEST_GUILESS_MAIN(TestSqlStorage)
#include "tst_sqlstorage.moc"
