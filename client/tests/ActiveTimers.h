#pragma once

#include <QList>
#include <QObject>
#include <QTimer>

#include <algorithm>

// The intervals of the owner's running timers, shortest first: the schedule
// an object runs on without waiting it out.
inline QList<int> ActiveTimerIntervals(const QObject& owner)
{
    QList<int> intervals;
    for (const QTimer* timer : owner.findChildren<QTimer*>(Qt::FindDirectChildrenOnly)) {
        if (timer->isActive())
            intervals << timer->interval();
    }
    std::sort(intervals.begin(), intervals.end());
    return intervals;
}
