/*
 * Brings calls from other threads to a context object through queued events. create() settles who
 * holds the path, post() sends one call, and subscribe() forwards the changes of one tree. Both
 * check the context only on delivery.
 */
#include "replypath.h"

#include <QThread>

ReplyPath::ReplyPath(QObject *context)
    : context(context)
{
}

ReplyPath::Ptr ReplyPath::create(QObject *context, Lifetime lifetime)
{
    if (!context)
        return {};
    auto *path = new ReplyPath(context);
    // Moving works only from the thread the new object lives on, which is the caller's.
    path->moveToThread(context->thread());
    // The last holder may be on any thread; the object goes on its own.
    Ptr held(path, [](ReplyPath *p) { p->deleteLater(); });
    // The functor and its hold go when the context is destroyed.
    if (lifetime == WhileContext)
        connect(context, &QObject::destroyed, context, [held] {});
    return held;
}

void ReplyPath::post(const Ptr &path, std::function<void()> call)
{
    if (!path || !call)
        return;
    QMetaObject::invokeMethod(
        path.get(),
        [path, call = std::move(call)] {
            if (path->context)
                call();
        },
        Qt::QueuedConnection);
}

void ReplyPath::subscribe(const Ptr &path, DeviceData *node, DeviceData::Tree tree,
                          std::function<void(const QVariantMap &)> callback)
{
    if (!path || !node || !callback)
        return;
    // A Ptr in the functor would keep the path alive as long as the connection; Qt ends the
    // connection when the path is destroyed.
    ReplyPath *self = path.get();
    connect(
        node, &DeviceData::treeChanged, self,
        [self, tree, callback = std::move(callback)](DeviceData::Tree changed, const QVariantMap &content) {
            if (changed == tree && self->context)
                callback(content);
        },
        Qt::QueuedConnection);
}
