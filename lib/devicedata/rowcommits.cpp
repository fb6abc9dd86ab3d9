/*
 * Counts rows sent under a thread's innermost scope and runs a callback after the last answer.
 * Each functor from expect() shares the State, so answers may outlive the RowCommits. The count is
 * unlocked, so answers must not run concurrently.
 */
#include "rowcommits.h"

namespace {
thread_local RowCommits *current = nullptr;
} // namespace

struct RowCommits::State
{
    int outstanding = 0;
    bool allStored = true;
    std::function<void(bool stored)> done;
};

RowCommits::RowCommits()
    : m_state(std::make_shared<State>())
{
}

RowCommits::~RowCommits() = default;

RowCommits::Scope::Scope(RowCommits &commits)
    : m_outer(current)
{
    current = &commits;
}

RowCommits::Scope::~Scope()
{
    current = m_outer;
}

void RowCommits::whenStored(std::function<void(bool stored)> done)
{
    if (!done)
        return;
    if (m_state->outstanding == 0) {
        done(m_state->allStored);
        return;
    }
    m_state->done = std::move(done);
}

std::function<void(bool stored)> RowCommits::expect()
{
    if (!current)
        return {};
    std::shared_ptr<State> state = current->m_state;
    ++state->outstanding;
    return [state](bool stored) {
        if (!stored)
            state->allStored = false;
        if (--state->outstanding > 0 || !state->done)
            return;
        const std::function<void(bool)> done = std::move(state->done);
        // A moved-from std::function has unspecified content; emptied, it cannot run again on a
        // later answer.
        state->done = {};
        done(state->allStored);
    };
}
