// Test helper: writes to a key/value store in its own process.
//   zvx_kvstore_helper write <store> <key> <value>
//   zvx_kvstore_helper stream <store> <count>
// "stream" writes "key-<n>" = "value-<n>" and prints each key only after a
// blocking read returned exactly the written value, so every printed key is
// known to be committed.
#include "storageprovider.h"
#include "systemhelper.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <cstdio>
#include <memory>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 4)
        return 2;
    SystemHelper::initConfigurationBasePath();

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
