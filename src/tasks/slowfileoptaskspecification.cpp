/*
 * Builds the file-operation task and its worker, and handles the end of a run. A failed run logs
 * its ready-made failure line. A successful one journals a record from journalRecord(), so that
 * replaying the journal undoes the change. The base runDone() then ends the task.
 */
#include "slowfileoptaskspecification.h"

#include <utility>

SlowFileOpFunc::SlowFileOpFunc(const QString &source, const QString &destination)
    : m_source(source)
    , m_destination(destination)
{
}

SlowFileOpSpecification::SlowFileOpSpecification(QString failMessage,
                                                 RollbackDataList *rollbackList,
                                                 const QString &source,
                                                 const QString &destination, QObject *parent,
                                                 double share)
    : ASyncTaskSpecification(parent, share)
    , m_rollbackList(rollbackList)
    , m_source(source)
    , m_destination(destination)
    , m_failMessage(std::move(failMessage))
{
}

void SlowFileOpSpecification::runDone(bool ok)
{
    // A failed run journals nothing, since there is nothing to undo.
    if (!ok)
        emit message(m_failMessage);
    else if (m_rollbackList)
        m_rollbackList->add(journalRecord());
    // Logging and journaling come first because the base call ends the task only if it is still
    // running.
    ASyncTaskSpecification::runDone(ok);
}

RollbackData SlowFileOpSpecification::journalRecord() const
{
    return RollbackData(RollbackData::CreateFile, m_destination);
}
