#include "rowcommits.h"

namespace {
thread_local RowCommits *current = nullptr;
} // namespace

struct RowCommits::State
{
    int outstanding = 0;
    std::function<void()> done;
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

void RowCommits::whenStored(std::function<void()> done)
{
    if (!done)
        return;
    if (m_state->outstanding == 0) {
        done();
        return;
    }
    m_state->done = std::move(done);
}

std::function<void()> RowCommits::expect()
{
    if (!current)
        return {};
    std::shared_ptr<State> state = current->m_state;
    ++state->outstanding;
    return [state] {
        if (--state->outstanding > 0 || !state->done)
            return;
        const std::function<void()> done = std::move(state->done);
        state->done = {};
        done();
    };
}
