#pragma once

#include <QObject>
#include <QTest>

#include <functional>
#include <type_traits>

namespace TestSupport {

// Calls an asynchronous operation that answers through a callback on the
// thread of a context object (call(context, callback)) and waits, bounded,
// for that answer. answered tells whether it came.
template<typename T, typename Call>
T awaitAnswer(Call call, bool *answered = nullptr, int timeoutMs = 10000)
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
bool awaitDone(Call call, int timeoutMs = 10000)
{
    QObject context;
    bool done = false;
    call(&context, [&] { done = true; });
    return QTest::qWaitFor([&] { return done; }, timeoutMs);
}

} // namespace TestSupport
