#include "answerpath.h"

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
    QObject::connect(sender, &AnswerSender::answered, context, [](const AnswerCall &answer) { answer.call(); },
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
