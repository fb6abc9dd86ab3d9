#pragma once

#include <QObject>
#include <QPointer>
#include <QTest>

#include <functional>
#include <type_traits>
#include <utility>

namespace TestSupport {

// Calls an asynchronous operation that answers through a callback on the
// thread of a context object (call(context, callback)) and waits, bounded,
// for that answer. answered tells whether it came. The context is this
// wait's own: an answer later than the wait goes with it rather than into
// a frame that has ended. The answer comes from another thread, so the
// deadline is one a busy machine keeps; the wait ends at the answer.
template<typename T, typename Call>
T awaitAnswer(Call call, bool *answered = nullptr, int timeoutMs = 60000)
{
    QObject context;
    bool done = false;
    std::decay_t<T> result{};
    call(&context, [&](const T &value) {
        result = value;
        done = true;
    });
    if (!QTest::qWaitFor([&] { return done; }, timeoutMs))
        qWarning("No answer within %d ms", timeoutMs);
    if (answered)
        *answered = done;
    return result;
}

// The same for an operation whose callback carries nothing.
template<typename Call>
bool awaitDone(Call call, int timeoutMs = 60000)
{
    QObject context;
    bool done = false;
    call(&context, [&] { done = true; });
    return QTest::qWaitFor([&] { return done; }, timeoutMs);
}

// For an operation that answers on its own object's thread without taking a
// context: the answer does nothing once the context, which lives on that
// thread, is gone.
template<typename Answer>
auto boundTo(QObject *context, Answer answer)
{
    return [guard = QPointer<QObject>(context), answer = std::move(answer)](auto &&...values) {
        if (guard)
            answer(std::forward<decltype(values)>(values)...);
    };
}

} // namespace TestSupport
