#include "taskspecification.h"

#include <atomic>

namespace {
std::atomic<int> liveTasks{0};
}

TaskSpecification::TaskSpecification(QObject *parent, double share)
    : QObject(parent)
    , m_userCanceled(false)
    , m_parentProgressRange(share)
    , m_progress(0.0)
    , m_state(TaskIdle)
{
    ++liveTasks;
}

TaskSpecification::~TaskSpecification()
{
    --liveTasks;
}

int TaskSpecification::liveCount()
{
    return liveTasks.load();
}

void TaskSpecification::setParentProgressRange(double share)
{
    m_parentProgressRange = share;
}

void TaskSpecification::setProgress(double fraction)
{
    m_progress = fraction * m_parentProgressRange;
    emit updateProgress(m_progress);
}

void TaskSpecification::timeTick(quint64 &downloadDone, quint64 &downloadTotal, quint64 &speed,
                                 bool &downloading)
{
    downloadDone = 0;
    downloadTotal = 0;
    speed = 0;
    downloading = false;
}

void TaskSpecification::reset()
{
    m_userCanceled = false;
    m_state = TaskIdle;
    setProgress(0.0);
}

void TaskSpecification::userCanceled()
{
    m_userCanceled = true;
}

void TaskSpecification::handleOtherTaskCancelled(TaskSpecification *)
{
}

void TaskSpecification::endWith(TaskState ending)
{
    // No assertion on a second ending: a worker's result, a sibling's cancel notice and
    // the user's request arrive in any order, and the later ones are expected to be void.
    if (hasEnded())
        return;
    // Set first: whatever the signals below set off sees the task ended, and an ending
    // called from there is void.
    m_state = ending;
    if (ending == TaskFinished) {
        setProgress(1.0);
        emit finished(this, QPrivateSignal());
    } else {
        emit canceled(this, QPrivateSignal());
    }
}

void TaskSpecification::finish()
{
    endWith(TaskFinished);
}

void TaskSpecification::errorCancel()
{
    endWith(TaskErrorCanceled);
}

void TaskSpecification::userCancel()
{
    endWith(TaskUserCanceled);
}

void TaskSpecification::onOtherTaskCancelled(TaskSpecification *cancelled)
{
    if (cancelled != this && m_state == TaskRunning)
        handleOtherTaskCancelled(cancelled);
}
