#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

#include "devicedata.h"

// The way back from the worker thread to a caller's context object. Made on
// the caller's thread when a request is taken, it lives on the context's
// thread and cannot be deleted while anyone holds it, so the worker may post
// to it at any time. Whether the context still lives is asked only on the
// context's thread, when an answer arrives: an answer reaches a live context
// exactly once and a gone one never.
class ReplyPath : public QObject
{
    Q_OBJECT
public:
    using Ptr = std::shared_ptr<ReplyPath>;

    enum Lifetime {
        UntilAnswered, // held by the request only
        WhileContext, // also held by the context until it is destroyed
    };

    // Null for a null context (such a request gets no answer). Call on the
    // thread the request is made from.
    static Ptr create(QObject *context, Lifetime lifetime = UntilAnswered);

    // From any thread: runs call on the context's thread if the context is
    // there by then. The path is released after the call.
    static void post(const Ptr &path, std::function<void()> call);

    // From the worker thread: every change of that tree below node reaches
    // callback while the context lives. The path stays as long as the
    // context; once both are gone the connection goes with them.
    static void subscribe(const Ptr &path, DeviceData *node, DeviceData::Tree tree,
                          std::function<void(const QVariantMap &)> callback);

    // Whether the context is still there; only on the context's thread.
    bool contextAlive() const { return !context.isNull(); }

private:
    explicit ReplyPath(QObject *context);

    QPointer<QObject> context;
};
