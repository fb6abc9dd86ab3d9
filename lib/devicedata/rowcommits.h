#pragma once

#include <QtGlobal>

#include <functional>
#include <memory>

// The rows one write of a device's tree hands to its tables, for a writer
// that must know when they are in the table: a report counts as collected
// only once its row is. While a Scope lives on a thread, every table that
// sends a row on that thread adds it (expect()); whenStored() runs once each
// is stored or given up, and tells whether every one was stored (a row given
// up to a table's cap counts as stored: the cap would remove it anyway).
// Used on the device's worker thread.
class RowCommits
{
public:
    RowCommits();
    ~RowCommits();
    Q_DISABLE_COPY_MOVE(RowCommits)

    class Scope
    {
    public:
        explicit Scope(RowCommits &commits);
        ~Scope();
        Q_DISABLE_COPY_MOVE(Scope)

    private:
        RowCommits *m_outer;
    };

    // Runs done once every row added so far is stored or given up: at once
    // when none waits; stored is false when one of them was lost. At most
    // one; a row that never answers (its table went away) leaves it unrun.
    void whenStored(std::function<void(bool stored)> done);

    // For a row sent now: what to run once it is stored (true) or lost
    // (false). Empty outside a scope.
    static std::function<void(bool stored)> expect();

private:
    struct State;
    std::shared_ptr<State> m_state;
};
