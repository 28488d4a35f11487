/*
 * Runs a task's children through three lists: pending in insertion order, running up to
 * m_maxRunning, and done. m_children keeps each child's phase and its last counted progress. Every
 * start goes through the queued startNextTask signal. executeSubTasks emits one per free slot, and
 * each finished child emits one more. That request starts the next pending child or, when none
 * runs, reports the outcome. The first cancelled child stops further starts and is passed to the
 * others by tellChildren. subtasksDone turns the children's states into finish, userCancel or
 * errorCancel, and progress is a running sum updated by difference.
 */
#include "composedtaskspecification.h"

#include <QtGlobal>

ComposedTaskSpecification::ComposedTaskSpecification(int maxRunning, double share,
                                                     QObject *parent)
    : TaskSpecification(parent, share)
    , m_maxRunning(maxRunning)
    , m_cancelPropagated(false)
{
    if (maxRunning < 1)
        qWarning("ComposedTaskSpecification: limit %d starts no child", maxRunning);
    // Queued so that a child never starts inside the end signal of its predecessor.
    connect(this, &ComposedTaskSpecification::startNextTask, this,
            &ComposedTaskSpecification::onStartNextTask, Qt::QueuedConnection);
}

ComposedTaskSpecification::~ComposedTaskSpecification()
{
    clearSubTasks();
}

void ComposedTaskSpecification::addSubTask(TaskSpecification *child)
{
    m_subTasks.append(child);
    m_pendingTasks.append(child);
    ChildRecord record;
    record.progress = child->progress();
    m_children.insert(child, record);
    // The sum starts with whatever progress the child already reports.
    m_progressSum += record.progress;
    connectSignals(child);
    setProgress(m_progressSum);
}

void ComposedTaskSpecification::connectSignals(TaskSpecification *child)
{
    connect(child, &TaskSpecification::finished, this,
            &ComposedTaskSpecification::onSubTaskFinished);
    connect(child, &TaskSpecification::canceled, this,
            &ComposedTaskSpecification::onSubTaskCanceled);
    // error and message pass straight through as this task's own signals.
    connect(child, &TaskSpecification::error, this, &TaskSpecification::error);
    // The child is bound here rather than found by sender(), which searches every sender
    // of this object: with many thousand children each report would cost their number.
    connect(child, &TaskSpecification::updateProgress, this, [this, child](qreal) { onUpdateProgress(child); });
    connect(child, &TaskSpecification::message, this, &TaskSpecification::message);
    // otherTaskCancelled reaches the children through tellChildren().
}

void ComposedTaskSpecification::tellChildren(TaskSpecification *cancelled)
{
    emit otherTaskCancelled(cancelled);
    // A copy: a child's reaction may make a subclass rebuild its children; the new ones
    // have not been told of anything.
    const QList<TaskSpecification *> children = m_subTasks;
    for (TaskSpecification *child : children) {
        // Skips children dropped while earlier ones reacted.
        if (m_children.contains(child))
            child->onOtherTaskCancelled(cancelled);
    }
}

void ComposedTaskSpecification::executeSubTasks()
{
    m_state = TaskRunning;
    m_cancelPropagated = false;

    // With 5 pending and limit 2, two starts are queued, and each finishing child queues the next.
    // With limit 0 or no children, nothing is queued and the outcome is reported right here.
    const int n = qMax(0, qMin(int(m_pendingTasks.size()), m_maxRunning));
    if (n == 0) {
        reportDone();
        return;
    }
    for (int i = 0; i < n; ++i)
        emit startNextTask();
}

void ComposedTaskSpecification::onStartNextTask()
{
    // A request queued before the task ended or was reset: no child may start for a
    // task that does not run.
    if (m_state != TaskRunning)
        return;
    // After a cancellation or a user cancel no child starts; the request then only checks whether
    // the run is over.
    if (!m_pendingTasks.isEmpty() && !m_cancelPropagated && !m_userCanceled) {
        TaskSpecification *child = m_pendingTasks.takeFirst();
        m_runningTasks.append(child);
        // Marked running before execute(), so markDone finds the right list if the child ends
        // inside execute().
        m_children[child].phase = ChildRunning;
        child->execute();
    } else if (m_runningTasks.isEmpty()) {
        // While children still run, the end of each one queues another request.
        reportDone();
    }
}

bool ComposedTaskSpecification::markDone(TaskSpecification *child)
{
    const auto it = m_children.find(child);
    // A second end report from the same child is ignored, so no slot is freed twice.
    if (it == m_children.end() || it->phase == ChildDone)
        return false;
    // A child can also end while still pending, and it is then taken from the pending list.
    if (it->phase == ChildRunning)
        m_runningTasks.removeOne(child);
    else
        m_pendingTasks.removeOne(child);
    it->phase = ChildDone;
    m_doneTasks.append(child);
    return true;
}

void ComposedTaskSpecification::reportDone()
{
    if (m_state != TaskRunning)
        return;
    subtasksDone();
}

void ComposedTaskSpecification::onSubTaskFinished(TaskSpecification *child)
{
    if (!markDone(child))
        return;
    // Each freed slot gets exactly one start request.
    emit startNextTask();
}

void ComposedTaskSpecification::onSubTaskCanceled(TaskSpecification *child)
{
    if (!markDone(child))
        return;
    // Only the first cancellation is passed on to the other children.
    if (!m_cancelPropagated) {
        m_cancelPropagated = true;
        tellChildren(child);
    }
    // The task ends once the last running child has ended; m_cancelPropagated keeps the pending
    // ones from starting.
    if (m_runningTasks.isEmpty())
        reportDone();
}

void ComposedTaskSpecification::onUpdateProgress(TaskSpecification *child)
{
    // Only the reporting child's part of the sum changes; summing every child on each
    // report would make a stage of many files quadratic.
    const auto it = m_children.find(child);
    if (it == m_children.end()) {
        // A child without a record makes the whole sum rebuild.
        recomputeProgress();
    } else {
        // The sum 1.5, with this child recorded at 0.2 and now at 0.7, becomes 2.0.
        m_progressSum += child->progress() - it->progress;
        it->progress = child->progress();
    }
    setProgress(m_progressSum);
}

void ComposedTaskSpecification::recomputeProgress()
{
    m_progressSum = 0.0;
    for (TaskSpecification *child : std::as_const(m_subTasks)) {
        const double progress = child->progress();
        m_children[child].progress = progress;
        m_progressSum += progress;
    }
}

TaskSpecification::TaskState ComposedTaskSpecification::getStateFromSubTasks() const
{
    bool anyUserCanceled = false;
    bool allFinished = true;
    for (TaskSpecification *child : m_subTasks) {
        switch (child->state()) {
        // One error-cancelled child decides the outcome at once, whatever the others did.
        case TaskErrorCanceled:
            return TaskErrorCanceled;
        case TaskUserCanceled:
            anyUserCanceled = true;
            allFinished = false;
            break;
        case TaskFinished:
            break;
        default:
            allFinished = false;
            break;
        }
    }
    // One user-cancelled child wins even when every other child finished.
    if (anyUserCanceled)
        return TaskUserCanceled;
    if (allFinished)
        return TaskFinished;
    // Children were left unstarted; the flags decide, and with neither set the result TaskRunning
    // leads subtasksDone to errorCancel.
    if (m_userCanceled)
        return TaskUserCanceled;
    if (m_cancelPropagated)
        return TaskErrorCanceled;
    return TaskRunning;
}

void ComposedTaskSpecification::subtasksDone()
{
    switch (getStateFromSubTasks()) {
    case TaskFinished:
        finish();
        break;
    case TaskUserCanceled:
        userCancel();
        break;
    default:
        errorCancel();
        break;
    }
}

void ComposedTaskSpecification::clearSubTasks()
{
    for (TaskSpecification *child : std::as_const(m_subTasks)) {
        disconnect(child, nullptr, this, nullptr);
        // deleteLater, so a child that is still on the call stack is not destroyed under itself.
        child->deleteLater();
    }
    m_children.clear();
    m_progressSum = 0.0;
    m_subTasks.clear();
    m_pendingTasks.clear();
    m_runningTasks.clear();
    m_doneTasks.clear();
}

void ComposedTaskSpecification::reset()
{
    const QList<TaskSpecification *> children = m_subTasks;
    for (TaskSpecification *child : children)
        child->reset();
    // Every child is pending again in its original order; the records keep their keys.
    m_pendingTasks = m_subTasks;
    for (auto it = m_children.begin(); it != m_children.end(); ++it)
        it->phase = ChildPending;
    recomputeProgress();
    m_runningTasks.clear();
    m_doneTasks.clear();
    m_cancelPropagated = false;
    // Kept figures are forgotten; after releaseSubTasks no children are left to re-run.
    m_released = false;
    TaskSpecification::reset();
}

void ComposedTaskSpecification::dropSubTasksAndReset()
{
    clearSubTasks();
    m_cancelPropagated = false;
    m_released = false;
    TaskSpecification::reset();
}

void ComposedTaskSpecification::releaseSubTasks()
{
    quint64 done = 0, total = 0, speed = 0;
    bool downloading = false;
    // The qualified call skips any subclass override; m_released is still false, so the children's
    // own figures are summed.
    ComposedTaskSpecification::timeTick(done, total, speed, downloading);
    m_keptDone = done;
    m_keptTotal = total;
    m_keptSpeed = speed;
    m_released = true;
    clearSubTasks();
}

void ComposedTaskSpecification::timeTick(quint64 &downloadDone, quint64 &downloadTotal,
                                         quint64 &speed, bool &downloading)
{
    downloading = false;
    if (m_released) {
        speed += m_keptSpeed;
        // The kept speed is added on the first tick after release only.
        m_keptSpeed = 0;
        // As for a live child, a total of 0 adds nothing to done and total.
        if (m_keptTotal != 0) {
            downloadDone += m_keptDone;
            downloadTotal += m_keptTotal;
        }
        return;
    }
    for (TaskSpecification *child : std::as_const(m_subTasks)) {
        quint64 done = 0;
        quint64 total = 0;
        quint64 childSpeed = 0;
        bool childDownloading = false;
        child->timeTick(done, total, childSpeed, childDownloading);
        // downloading is set if any child reports it.
        if (childDownloading)
            downloading = true;
        speed += childSpeed;
        if (total != 0) {
            downloadDone += done;
            downloadTotal += total;
        }
    }
}

void ComposedTaskSpecification::userCanceled()
{
    TaskSpecification::userCanceled();
    // The base handling comes first; the children are told only while this task still runs.
    if (m_state != TaskRunning)
        return;
    // A copy: a child ending here may make a subclass rebuild its children.
    const QList<TaskSpecification *> children = m_subTasks;
    for (TaskSpecification *child : children) {
        if (m_children.contains(child))
            child->userCanceled();
    }
}

void ComposedTaskSpecification::handleOtherTaskCancelled(TaskSpecification *cancelled)
{
    // A cancellation elsewhere is re-emitted and passed to every child, as a child's own
    // cancellation is.
    tellChildren(cancelled);
}
