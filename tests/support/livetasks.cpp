#include "livetasks.h"

#include "taskspecification.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEvent>

void LiveTasks::begin()
{
    m_before = TaskSpecification::liveCount();
    m_after = m_before;
}

bool LiveTasks::settled(int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        // Deferred deletes posted outside any event loop are delivered only when asked
        // for by type; a deletion may post further ones.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        m_after = TaskSpecification::liveCount();
        if (m_after <= m_before || deadline.hasExpired())
            break;
    }
    return m_after == m_before;
}

QString LiveTasks::report() const
{
    return QStringLiteral("%1 task objects still alive, %2 before the row").arg(m_after).arg(m_before);
}
