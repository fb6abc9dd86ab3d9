#include "answerpath.h"

#include <QHash>
#include <QMutex>
#include <QThread>

AnswerSender::~AnswerSender()
{
    if (contextGone)
        disconnect(contextGone);
}

AnswerPath::AnswerPath(QObject *context, QThread *worker, Uses uses)
{
    if (!context)
        return;
    auto *sender = new AnswerSender;
    QObject::connect(sender, &AnswerSender::answered, context, [](const AnswerCall &answer) { answer(); },
                     Qt::QueuedConnection);
    // A relay joins the worker's objects. An answer's sender stays of the
    // caller's thread, though emitted and deleted on the worker's: no event
    // is ever posted to it and nothing else uses it, so that is safe, and
    // moving it would scan the caller's whole event queue per request.
    if (uses == Relay)
        sender->moveToThread(worker);
    held = std::make_shared<Held>();
    held->sender = sender;
}

AnswerSender *AnswerPath::take() const
{
    if (!held)
        return nullptr;
    AnswerSender *sender = held->sender;
    held->sender = nullptr;
    return sender;
}

struct AnswerPaths::Shared
{
    struct Entry
    {
        std::shared_ptr<AnswerPath::Held> held;
        QMetaObject::Connection gone;
    };
    QMutex mutex;
    QHash<QObject *, Entry> paths;
};

AnswerPaths::AnswerPaths()
    : shared(std::make_shared<Shared>())
{
}

AnswerPaths::~AnswerPaths()
{
    QHash<QObject *, Shared::Entry> paths;
    {
        QMutexLocker lock(&shared->mutex);
        paths.swap(shared->paths);
    }
    // Long-lived contexts keep no handler for a worker that is gone.
    for (const auto &entry : std::as_const(paths))
        QObject::disconnect(entry.gone);
}

AnswerPath AnswerPaths::path(QObject *context) const
{
    if (!context)
        return {};
    QMutexLocker lock(&shared->mutex);
    auto found = shared->paths.constFind(context);
    if (found != shared->paths.constEnd()) {
        AnswerPath path;
        path.held = found->held;
        return path;
    }
    AnswerPath path(context, nullptr);
    // Runs on the context's thread as it goes, before its address can be
    // taken again; the worker only drops its copies, so it never waits here.
    const std::weak_ptr<Shared> weak = shared;
    const QMetaObject::Connection gone = QObject::connect(context, &QObject::destroyed, [weak, context] {
        const std::shared_ptr<Shared> alive = weak.lock();
        if (!alive)
            return;
        std::shared_ptr<AnswerPath::Held> held;
        {
            QMutexLocker lock(&alive->mutex);
            held = alive->paths.take(context).held;
        }
    });
    shared->paths.insert(context, {path.held, gone});
    return path;
}
