#pragma once

#include <QtGlobal>

#include <algorithm>

// The pause before the n-th retry in a row (n from 1) of something that
// keeps failing: firstMs, doubled with each further failure, never above
// capMs. The doubling stops after 20 steps, so that it cannot overflow.
constexpr qint64 doublingRetryPauseMs(qint64 firstMs, qint64 capMs, int failures)
{
    return std::min(firstMs << std::clamp(failures - 1, 0, 20), capMs);
}
