#include "answerpath.h"

#include <QThread>

AnswerSender::~AnswerSender()
{
    if (contextGone)
        disconnect(contextGone);
}

AnswerPath::AnswerPath(QObject *context, QThread *worker)
{
    if (!context)
        return;
    auto *sender = new AnswerSender;
    QObject::connect(sender, &AnswerSender::answered, context, [](const AnswerCall &answer) { answer.call(); },
            Qt::QueuedConnection);
    // Deleted where it is emitted, on an object of its own thread.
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
