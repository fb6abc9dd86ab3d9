#include "deviceworkerstore.h"

#include "logger.h"
#include "retrypause.h"
#include "rowsinflight.h"
#include "storageprovider.h"

#include <QLoggingCategory>

#include <utility>

Q_LOGGING_CATEGORY(lcDeviceWorkerStore, "zvx.device.worker")

namespace {
constexpr int longestRetryMs = 60000;
} // namespace

DeviceWorkerStore::DeviceWorkerStore(QObject *parent, int firstRetryMs)
    : QObject(parent)
    , m_firstRetryMs(qMax(1, firstRetryMs))
{
    for (std::size_t i = 0; i < m_trees.size(); ++i) {
        const auto tree = DeviceData::Tree(i);
        TreeState &state = m_trees[i];
        state.retry = new RoomWait(this);
        connect(state.retry, &RoomWait::due, this, [this, tree] {
            if (!m_trees[std::size_t(tree)].waiting)
                write(tree);
        });
    }
}

DeviceWorkerStore::~DeviceWorkerStore() = default;

void DeviceWorkerStore::setRoot(DeviceData *root)
{
    m_root = root;
    if (m_rows)
        disconnect(m_rows, nullptr, this, nullptr);
    m_rows = root ? RowsInFlight::of(root->storages().value(Types::Sql, nullptr)) : nullptr;
    const StorageProvider *trees = root ? root->storages().value(Types::Unqlite, nullptr) : nullptr;
    m_setAsides = trees ? trees->timesSetAside() : 0;
    if (m_rows) {
        connect(m_rows, &RowsInFlight::progressed, this, [this] {
            const TreeState &state = m_trees[std::size_t(DeviceData::TreeValue)];
            if (state.held && !state.waiting && !state.retry->isActive())
                write(DeviceData::TreeValue);
        });
        connect(m_rows, &RowsInFlight::rowsLost, this, [this](qint64 lowest) {
            // The form held saw rows that will never be stored: written, it
            // would count their lists as stored. The tree as it is now
            // is written instead (the table no longer takes that list as
            // stored by then), once its own rows are.
            TreeState &state = m_trees[std::size_t(DeviceData::TreeValue)];
            if (!state.held || lowest >= state.heldUpTo)
                return;
            state.held = false;
            state.heldForm.clear();
            state.dirty = true;
            if (!state.waiting && !state.retry->isActive())
                write(DeviceData::TreeValue);
        });
    }
}

bool DeviceWorkerStore::rowsPending(DeviceData::Tree tree, qint64 upTo) const
{
    return tree == DeviceData::TreeValue && m_rows && !m_rows->doneBelow(upTo);
}

int DeviceWorkerStore::retryDelayMs(int failures) const
{
    return int(doublingRetryPauseMs(m_firstRetryMs, longestRetryMs, failures));
}

void DeviceWorkerStore::writeAllAfterSetAside()
{
    const StorageProvider *trees = m_root ? m_root->storages().value(Types::Unqlite, nullptr) : nullptr;
    if (!trees || trees->timesSetAside() == m_setAsides)
        return;
    m_setAsides = trees->timesSetAside();
    qCWarning(lcDeviceWorkerStore).noquote()
        << QStringLiteral("The tree store of %1 starts anew on a new file: every tree of the device is written again")
               .arg(Logger::quoted(m_root->name()));
    for (std::size_t i = 0; i < m_trees.size(); ++i) {
        TreeState &state = m_trees[i];
        state.dirty = true;
        if (!state.waiting && !state.retry->isActive())
            write(DeviceData::Tree(i));
    }
}

void DeviceWorkerStore::changed(DeviceData::Tree tree)
{
    if (std::size_t(tree) >= m_trees.size())
        return;
    writeAllAfterSetAside();
    TreeState &state = m_trees[std::size_t(tree)];
    state.dirty = true;
    // A waiting write or a pending retry takes this change along.
    if (!state.waiting && !state.retry->isActive())
        write(tree);
}

void DeviceWorkerStore::write(DeviceData::Tree tree)
{
    TreeState &state = m_trees[std::size_t(tree)];
    if (!m_root)
        return;
    const auto onAnswer = [this, tree](int code) { answered(tree, code); };
    if (state.held) {
        if (rowsPending(tree, state.heldUpTo))
            return;
        // Changes since it was taken are written after it.
        state.held = false;
        state.waiting = m_root->storeTreeText(tree, std::exchange(state.heldForm, {}), this, onAnswer);
        return;
    }
    if (!state.dirty)
        return;
    state.dirty = false;
    if (m_rows && rowsPending(tree, m_rows->next())) {
        state.held = true;
        state.heldUpTo = m_rows->next();
        state.heldForm = m_root->storedForm(tree);
        return;
    }
    state.waiting = m_root->storeTreeAnswered(tree, this, onAnswer);
}

void DeviceWorkerStore::answered(DeviceData::Tree tree, int code)
{
    TreeState &state = m_trees[std::size_t(tree)];
    state.waiting = false;
    if (code == 0) {
        state.failures = 0;
        write(tree);
        writeAllAfterSetAside();
        return;
    }
    // The tree on disk is older than the one here.
    state.dirty = true;
    ++state.failures;
    const QString device = m_root ? Logger::quoted(m_root->name()) : QStringLiteral("a device");
    if (!StorageProvider::mayHeal(code)) {
        // Written again alike, it would fail alike: it goes with the tree's
        // next change, not after a pause.
        ++m_refused;
        if (m_failureLog.admit("store refused", lcDeviceWorkerStore()))
            qCCritical(lcDeviceWorkerStore).noquote()
                << QStringLiteral("Storing the %1 tree of %2 was refused: %3, which waiting does not mend; it is "
                                  "written again with its next change (%4 refused so far)")
                       .arg(DeviceData::treeName(tree), device, StorageProvider::healingCause(code),
                            QString::number(m_refused));
        return;
    }
    // Written again once the cause may be gone.
    const int delay = retryDelayMs(state.failures);
    if (m_failureLog.admit("store failed", lcDeviceWorkerStore()))
        qCWarning(lcDeviceWorkerStore).noquote()
            << QStringLiteral("Storing the %1 tree of %2 failed with code %3 (%4 in a row): %5; tried again once the "
                              "disk has more room, in %6 ms at the latest")
                   .arg(DeviceData::treeName(tree), device, QString::number(code), QString::number(state.failures),
                        StorageProvider::healingCause(code), QString::number(delay));
    state.retry->start(delay);
    writeAllAfterSetAside();
}

void DeviceWorkerStore::flushDirty()
{
    // A file made anew whose answer has not come back yet still gets every
    // tree.
    writeAllAfterSetAside();
    for (std::size_t i = 0; i < m_trees.size(); ++i) {
        TreeState &state = m_trees[i];
        state.retry->stop();
        // By now every row the tree saw is stored, kept for the next start,
        // or its list forgotten: a form held since, older than the tree as
        // it is, is not written first (a kill between the two would leave
        // it).
        if (m_root && state.held) {
            state.held = false;
            const QByteArray held = std::exchange(state.heldForm, {});
            if (!state.dirty)
                m_root->storeTreeText(DeviceData::Tree(i), held, nullptr, {});
        }
        if (m_root && state.dirty) {
            state.dirty = false;
            m_root->storeTree(DeviceData::Tree(i));
        }
    }
}
