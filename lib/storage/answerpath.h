#pragma once

#include <QObject>

#include <functional>
#include <memory>

class QThread;

// What a request's answer runs on its caller's thread.
// Shared, not copied: the queued connection copies it once per answer.
struct AnswerCall
{
    AnswerCall() = default;
    explicit AnswerCall(std::function<void()> call)
        : call(std::make_shared<const std::function<void()>>(std::move(call)))
    {
    }
    void operator()() const { (*call)(); }

    std::shared_ptr<const std::function<void()>> call;
};
Q_DECLARE_METATYPE(AnswerCall)

// Carries answers from the worker thread to one caller's context through a
// queued connection made on the caller's thread: Qt drops what is on its way
// once the context is gone, so the worker never asks whether it lives.
// Nothing is ever posted to it, so deleting it posts nothing either.
class AnswerSender : public QObject
{
    Q_OBJECT
public:
    ~AnswerSender() override;

    // For a subscription: the connection that deletes this sender once the
    // context's destruction reaches the worker.
    QMetaObject::Connection contextGone;

signals:
    void answered(const AnswerCall &answer);
};

// One request's way back. Made on the caller's thread while its context
// surely lives; the sender lives on the worker's thread and goes when the
// last copy of the path goes (on the worker, or wherever the request is
// dropped), unless the worker takes it first.
class AnswerPath
{
public:
    enum Uses {
        Once, // answers, then goes with the request
        Relay, // relays changes, a child of an object of the worker's thread
    };

    AnswerPath() = default;
    // Without a context, nothing is answered.
    AnswerPath(QObject *context, QThread *worker, Uses uses = Once);

    // From the worker thread: call runs on the context's thread, unless the
    // context is gone by then.
    void send(std::function<void()> call) const
    {
        if (held && held->sender)
            emit held->sender->answered(AnswerCall(std::move(call)));
    }
    AnswerSender *sender() const { return held ? held->sender : nullptr; }
    // The sender is no longer deleted with the path.
    AnswerSender *take() const;

private:
    friend class AnswerPaths;
    struct Held
    {
        AnswerSender *sender = nullptr;
        ~Held() { delete sender; }
    };
    std::shared_ptr<Held> held;
};

// Answer paths of one worker, one per caller's context, shared by all its
// requests: a request then costs a lookup rather than a sender and a
// connection of its own. A context's path is made at its first request, on
// the caller's thread, and forgotten when the context goes; its sender goes
// with the last request that holds it.
class AnswerPaths
{
public:
    AnswerPaths();
    ~AnswerPaths();
    AnswerPaths(const AnswerPaths &) = delete;
    AnswerPaths &operator=(const AnswerPaths &) = delete;

    // On the caller's thread, while the context surely lives. Without a
    // context, nothing is answered.
    AnswerPath path(QObject *context) const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared;
};
