#include "../storage/startedstore.h"
#include "devicedata.h"
#include "devicedatatestutil.h"
#include "storageprovider.h"
#include "storageprovider_p.h"
#include "systemhelper.h"
#include "testitems.h"

#include <QJsonDocument>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace DeviceDataTest;

namespace {

const QString uuid = QStringLiteral("{6c1f0c55-3a53-4c1e-9d55-0d5c4d2a7e11}");

std::unique_ptr<StorageProvider> startedTreeStore()
{
    return startedStore(Types::Unqlite, QStringLiteral("trees-%1").arg(uuid));
}

// Loads a device the way its worker does: the meta tree under the device
// id first, then the other trees under the root's own id.
std::unique_ptr<DeviceData> loadedRoot(StorageProvider *store)
{
    auto root = std::make_unique<DeviceData>(QVariantMap(), nullptr, StoragesList{{Types::Unqlite, store}});
    root->loadTree(DeviceData::TreeMeta, uuid);
    if (!root->tree(DeviceData::TreeMeta).isEmpty()) {
        root->loadTree(DeviceData::TreeConfig, QString());
        root->loadTree(DeviceData::TreeValue, QString());
        root->loadTree(DeviceData::TreeTransaction, QString());
    }
    return root;
}

void storeEveryChange(DeviceData *root)
{
    QObject::connect(root, &DeviceData::treeChanged, root,
                     [root](DeviceData::Tree tree, const QVariantMap &) { root->storeTree(tree); });
}

} // namespace

class TestDeviceDataPersistence : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void storeAndReload();
    void nothingStoredLoadsNothing();
    void aStoredTreeThatCannotBeReadIsNotTakenForNone();
};

void TestDeviceDataPersistence::initTestCase()
{
    SystemHelper::initConfigurationBasePath();
}

void TestDeviceDataPersistence::storeAndReload()
{
    QMap<DeviceData::Tree, QVariantMap> before;
    {
        auto store = startedTreeStore();
        QVERIFY(store);
        DeviceData root(QVariantMap(), nullptr, StoragesList{{Types::Unqlite, store.get()}});
        storeEveryChange(&root);
        root.setTree(DeviceData::TreeMeta, QVariantMap{{"deviceData", QVariantMap{{"id", uuid}, {"children", json(R"({
            "info": {"type": "TestGroupDeviceData", "children": {"sn": {"type": "TestValueDeviceData"},
                "ref": {"type": "TestValueDeviceData"}}}})")}}}});
        root.setBranch("info.sn", DeviceData::BranchValue, "1234");
        root.setBranch(DeviceData::BranchConfig, json(R"({"cloudid": "c-9", "updateTime": 12})"));
        root.setTree(DeviceData::TreeTransaction, json(R"({"deviceData": {"children": {"info": {"children": {"ref":
            {"transaction": {"id": "t", "state": "Pending", "value": "5"}}}}}}})"));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("child sn with a different type"));
        root.setTree(DeviceData::TreeMeta, json(R"({"deviceData": {"children": {"info": {"type": "TestGroupDeviceData",
            "children": {"sn": {"type": "TestNumberDeviceData"}}}}}})"));
        root.setBranch("info.sn", DeviceData::BranchValue, "12.5");

        for (DeviceData::Tree tree : {DeviceData::TreeConfig, DeviceData::TreeValue, DeviceData::TreeMeta,
                                      DeviceData::TreeTransaction})
            before.insert(tree, root.tree(tree));

        // The store holds each whole tree as compact JSON under "<tree>-<id>".
        const QByteArray stored = store->readSync("value-" + uuid).toByteArray();
        QCOMPARE(stored, compact(before.value(DeviceData::TreeValue)));
        QVERIFY(store->readSync("meta-" + uuid).toByteArray().contains("sn_override_by_type_change"));
    }

    // A fresh store instance on the same file, as after a restart.
    auto store = startedTreeStore();
    QVERIFY(store);
    auto root = loadedRoot(store.get());
    for (auto it = before.constBegin(); it != before.constEnd(); ++it)
        QCOMPARE(compact(root->tree(it.key())), compact(it.value()));

    // Loading took the stored stamps and recorded nothing.
    auto *old = qobject_cast<TestValueDeviceData *>(root->child("info.sn_override_by_type_change"));
    QVERIFY(old);
    QVERIFY(old->written.isEmpty());
    QCOMPARE(root->branch("info.sn_override_by_type_change", DeviceData::BranchValue), QVariant("1234"));
    QCOMPARE(root->child("info.sn")->typeName(), QString("TestNumberDeviceData"));
    QVERIFY(!DeviceData::isLoading());

    // After the load, writes stamp again.
    auto *ref = qobject_cast<TestValueDeviceData *>(root->child("info.ref"));
    QVERIFY(ref);
    const qint64 start = QDateTime::currentMSecsSinceEpoch();
    ref->setBranch(DeviceData::BranchValue, "new");
    QCOMPARE(ref->written, QVariantList{"new"});
    QVERIFY(ref->tree(DeviceData::TreeValue).value("ref").toMap().value("ts-mod-value").toLongLong() >= start);
}

void TestDeviceDataPersistence::nothingStoredLoadsNothing()
{
    std::unique_ptr<StorageProvider> store(
            StorageProvider::createStorageProvider(Types::Unqlite, QStringLiteral("trees-empty")));
    QVERIFY(store);
    QSignalSpy initialized(store.get(), &StorageProvider::initialized);
    store->start();
    QVERIFY(initialized.wait(10000));
    DeviceData root(QVariantMap(), nullptr, StoragesList{{Types::Unqlite, store.get()}});
    root.loadTree(DeviceData::TreeMeta, uuid);
    QVERIFY(root.tree(DeviceData::TreeMeta).isEmpty());

    // A stored tree that is not a JSON object is ignored.
    store->write("meta-" + uuid, QByteArray("[1, 2"), nullptr, {});
    root.loadTree(DeviceData::TreeMeta, uuid);
    QVERIFY(root.tree(DeviceData::TreeMeta).isEmpty());

    // Without stores, storing and loading do nothing.
    DeviceData bare(json(R"({"deviceData": {"id": "{x}"}})"));
    bare.storeTree(DeviceData::TreeValue);
    bare.loadTree(DeviceData::TreeValue, QString());
    QCOMPARE(bare.name(), QString("deviceData"));
}

// A device's start reads its stored trees. A read that fails (here: it
// timed out behind work queued before it) is no "nothing stored": the node
// is left as it was and the load answers the cause, which goes away, so
// that the device does not start blank and write an empty tree over the
// stored one. Read again once the store answers, the tree loads.
void TestDeviceDataPersistence::aStoredTreeThatCannotBeReadIsNotTakenForNone()
{
    auto store = startedStore(Types::Unqlite, QStringLiteral("trees-busy"));
    QVERIFY(store);
    const QVariantMap meta{{"deviceData", QVariantMap{{"id", uuid}}}};
    store->write("meta-" + uuid, compact(meta), nullptr, {});
    QVERIFY(store->readSync("meta-" + uuid).isValid());

    const int readTime = StorageWorkerHost::blockingReadTimeout();
    StorageWorkerHost::setBlockingReadTimeout(1);
    auto restore = qScopeGuard([readTime] { StorageWorkerHost::setBlockingReadTimeout(readTime); });
    // Until a load meets the store busy: writes of a few MB queued just
    // before it take the store far longer than the read's time, but a
    // starved test thread may still find them done.
    const QByteArray bulk(4 << 20, 'x');
    int failure = 0;
    std::unique_ptr<DeviceData> root;
    for (int attempt = 0; attempt < 50 && failure == 0; ++attempt) {
        root = std::make_unique<DeviceData>(QVariantMap(), nullptr, StoragesList{{Types::Unqlite, store.get()}});
        for (int i = 0; i < 4; ++i)
            store->write(QStringLiteral("bulk-%1").arg(i), bulk, nullptr, {});
        failure = root->loadTree(DeviceData::TreeMeta, uuid);
        if (failure == 0)
            QCOMPARE(root->name(), QString("deviceData"));
    }
    QCOMPARE(failure, StorageProvider::TimedOut);
    QVERIFY(StorageProvider::mayHeal(failure));
    QVERIFY(root->name().isEmpty());

    restore.dismiss();
    StorageWorkerHost::setBlockingReadTimeout(readTime);
    QCOMPARE(root->loadTree(DeviceData::TreeMeta, uuid), 0);
    QCOMPARE(root->name(), QString("deviceData"));
}

QTEST_GUILESS_MAIN(TestDeviceDataPersistence)
#include "tst_devicedatapersistence.moc"
