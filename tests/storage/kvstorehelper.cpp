// Test helper: writes to a key/value store in its own process.
//   zvx_kvstore_helper write <store> <key> <value>
//   zvx_kvstore_helper stream <store> <count>
//   zvx_kvstore_helper pin <store>
//   zvx_kvstore_helper fulldisk <store> <filler>
//   zvx_kvstore_helper engine <file>
// "stream" writes "key-<n>" = "value-<n>" and prints each key only after a
// blocking read returned exactly the written value, so every printed key is
// known to be committed.
// "pin" holds a read transaction on the store, printing "pinned" once it
// does, until its standard input ends: no page freed meanwhile can be used
// again, so writers fill the store's map, and get the room back when it ends.
// "fulldisk" opens the new store on a disk that the file filler fills, by
// the engine and as a started store, then removes filler and does it again;
// it prints what each step answered.
// "engine" opens the file with the engine, prints "open <code>", then reads
// commands from its standard input until it ends, printing each answer:
// "store <key> <value>" → "store <code>", "fetch <key>" → "fetch <code>
// <value>".
#include "kvengine.h"
#include "storageprovider.h"
#include "systemhelper.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <lmdb.h>

#include <cstdio>
#include <memory>

namespace {
int pin(const QString &store)
{
    const QByteArray path = QFile::encodeName(SystemHelper::configurationBasePath() + QLatin1Char('/') + store
                                              + QStringLiteral(".db"));
    MDB_env *env = nullptr;
    MDB_txn *txn = nullptr;
    if (mdb_env_create(&env) != MDB_SUCCESS)
        return 3;
    int rc = mdb_env_open(env, path.constData(), MDB_NOSUBDIR | MDB_RDONLY, 0600);
    if (rc == MDB_SUCCESS)
        rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
    if (rc != MDB_SUCCESS) {
        std::fprintf(stderr, "cannot pin %s: %s\n", path.constData(), mdb_strerror(rc));
        mdb_env_close(env);
        return 1;
    }
    std::printf("pinned\n");
    std::fflush(stdout);
    char line[64];
    while (std::fgets(line, sizeof line, stdin)) {
    }
    mdb_txn_abort(txn);
    mdb_env_close(env);
    return 0;
}

std::unique_ptr<StorageProvider> startedStore(const QString &name)
{
    std::unique_ptr<StorageProvider> store(StorageProvider::createStorageProvider(Types::Unqlite, name));
    if (!store)
        return store;
    QEventLoop loop;
    QObject::connect(store.get(), &StorageProvider::initialized, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    store->start();
    loop.exec();
    return store;
}

int fullDisk(const QString &store, const QString &filler)
{
    const QString path = SystemHelper::configurationBasePath() + QLatin1Char('/') + store + QStringLiteral(".db");
    const auto say = [](const QString &line) {
        std::printf("%s\n", qPrintable(line));
        std::fflush(stdout);
    };
    const auto engineRound = [&] {
        KvEngine::Database *db = nullptr;
        const int rc = KvEngine::open(&db, path, KvEngine::OpenCreate);
        say(QStringLiteral("open %1").arg(rc));
        if (rc != KvEngine::Ok) {
            say(QStringLiteral("left %1").arg(int(QFileInfo::exists(path)) + int(QFileInfo::exists(path + "-lock"))));
            return;
        }
        const int stored = KvEngine::store(db, "k", 1, "engine", 6);
        char buffer[16] = {};
        qint64 length = sizeof buffer;
        const int fetched = KvEngine::fetch(db, "k", 1, buffer, &length);
        say(QStringLiteral("store %1 fetch %2 %3").arg(stored).arg(fetched).arg(QString::fromLatin1(buffer, int(length))));
        KvEngine::close(db);
    };
    const auto storeRound = [&](StorageProvider *provider) {
        int code = 0;
        provider->write(QStringLiteral("k"), QByteArray("provider"), nullptr, {});
        const QVariant back = provider->readSync(QStringLiteral("k"), [&code](const int &c) { code = c; });
        say(QStringLiteral("read %1 %2").arg(code).arg(QString::fromUtf8(back.toByteArray())));
    };

    engineRound();
    std::unique_ptr<StorageProvider> provider = startedStore(store);
    if (!provider)
        return 3;
    say(QStringLiteral("started %1").arg(provider->openError()));
    storeRound(provider.get());
    if (!QFile::remove(filler))
        return 4;
    say(QStringLiteral("room"));
    // The started store opens at its next request.
    storeRound(provider.get());
    say(QStringLiteral("started %1").arg(provider->openError()));
    provider.reset();
    engineRound();
    return 0;
}
int engine(const QString &path)
{
    KvEngine::Database *db = nullptr;
    const int opened = KvEngine::open(&db, path, KvEngine::OpenReadWrite);
    std::printf("open %d\n", opened);
    std::fflush(stdout);
    if (opened != KvEngine::Ok)
        return 1;
    char line[512];
    while (std::fgets(line, sizeof line, stdin)) {
        const QList<QByteArray> words = QByteArray(line).simplified().split(' ');
        if (words.size() == 3 && words.at(0) == "store") {
            std::printf("store %d\n", KvEngine::store(db, words.at(1).constData(), int(words.at(1).size()),
                                                      words.at(2).constData(), words.at(2).size()));
        } else if (words.size() == 2 && words.at(0) == "fetch") {
            char value[256] = {};
            qint64 length = sizeof value - 1;
            const int rc = KvEngine::fetch(db, words.at(1).constData(), int(words.at(1).size()), value, &length);
            std::printf("fetch %d %s\n", rc, rc == KvEngine::Ok ? value : "");
        } else {
            std::printf("unknown\n");
        }
        std::fflush(stdout);
    }
    KvEngine::close(db);
    return 0;
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // Before the configuration's line: its output is its answers only.
    if (args.size() == 3 && args.at(1) == QLatin1String("engine"))
        return engine(args.at(2));
    SystemHelper::initConfigurationBasePath();
    if (args.size() == 3 && args.at(1) == QLatin1String("pin"))
        return pin(args.at(2));

    if (args.size() == 4 && args.at(1) == QLatin1String("fulldisk"))
        return fullDisk(args.at(2), args.at(3));
    if (args.size() < 4)
        return 2;

    std::unique_ptr<StorageProvider> store(
        StorageProvider::createStorageProvider(Types::Unqlite, args.at(2)));
    if (!store)
        return 3;
    QEventLoop loop;
    QObject::connect(store.get(), &StorageProvider::initialized, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    store->start();
    loop.exec();

    int failures = 0;
    const auto onError = [&failures](const int &code) {
        std::fprintf(stderr, "error %d\n", code);
        ++failures;
    };

    if (args.at(1) == QLatin1String("write") && args.size() == 5) {
        store->write(args.at(3), args.at(4), &app, onError);
        const QVariant back = store->readSync(args.at(3), onError);
        QCoreApplication::processEvents();
        return back.toByteArray() == args.at(4).toUtf8() && failures == 0 ? 0 : 1;
    }
    if (args.at(1) == QLatin1String("stream")) {
        const int count = args.at(3).toInt();
        for (int n = 0; n < count; ++n) {
            const QString key = QStringLiteral("key-%1").arg(n);
            const QByteArray value = QStringLiteral("value-%1").arg(n).toUtf8().repeated(1 + n % 50);
            store->write(key, value, &app, onError);
            if (store->readSync(key, onError).toByteArray() != value)
                return 1;
            std::printf("%s\n", qPrintable(key));
            std::fflush(stdout);
        }
        return 0;
    }
    return 2;
}
