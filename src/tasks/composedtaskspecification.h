#ifndef COMPOSEDTASKSPECIFICATION_H
#define COMPOSEDTASKSPECIFICATION_H

#include "taskspecification.h"

#include <QHash>
#include <QList>

// Owns child tasks and runs them in the order added, at most maxRunning at a
// time. Finishes when every child finished; once a child is cancelled no
// further child starts, the running siblings are told, and the task ends from
// the children's states once none of them runs any more.
//
// Subclasses build their children in execute(), add them with addSubTask()
// (passing this as their QObject parent) and call executeSubTasks(); their reset()
// clears their own per-run state and calls dropSubTasksAndReset().
class ComposedTaskSpecification : public TaskSpecification
{
    Q_OBJECT
public:
    // A maxRunning below 1 starts no child: such a task finishes when it has no
    // children and otherwise ends at once with errorCancel().
    ComposedTaskSpecification(int maxRunning, double share, QObject *parent);
    ~ComposedTaskSpecification() override;

    // Adds the children's transfer statistics to the out-values (downloading
    // is cleared first). A child whose total is still 0 adds only its speed.
    // After releaseSubTasks(), adds the figures they gave last.
    void timeTick(quint64 &downloadDone, quint64 &downloadTotal, quint64 &speed,
                  bool &downloading) override;

    void addSubTask(TaskSpecification *child);
    // Starts the children. The starts are queued: children run on later
    // event-loop turns. Without anything to start the task ends right here.
    void executeSubTasks();
    // TaskFinished, TaskErrorCanceled, TaskUserCanceled, or TaskRunning when
    // children were left unstarted without any cancellation.
    TaskState getStateFromSubTasks() const;
    // Disconnects and deleteLater()s every child and empties the lists. Leaves
    // the state alone.
    void clearSubTasks();

    const QList<TaskSpecification *> &subTasks() const { return m_subTasks; }
    int maxRunning() const { return m_maxRunning; }

public slots:
    // Re-runs the same children: resets each of them and makes them all
    // pending again.
    void reset() override;
    // Forwards the request to every child while this task runs.
    void userCanceled() override;
    void handleOtherTaskCancelled(TaskSpecification *cancelled) override;

protected:
    // Called once per run when nothing runs any more, never after the task has
    // ended; ends the task according to getStateFromSubTasks(). Overrides act on
    // the outcome, then call this (or start another pass with executeSubTasks()).
    virtual void subtasksDone();
    // The reset of a task that builds its children in execute(): drops them and
    // re-arms the task as TaskSpecification::reset() does.
    void dropSubTasksAndReset();
    virtual void connectSignals(TaskSpecification *child);
    // For a task whose children all finished, before it ends: lets the children go (a run
    // of thousands of files would otherwise keep every transfer, with its file object,
    // alive until it ends) and keeps the figures they report. A reset forgets them.
    void releaseSubTasks();

signals:
    void startNextTask();

private slots:
    void onStartNextTask();
    void onUpdateProgress(TaskSpecification *child);
    void onSubTaskFinished(TaskSpecification *child);
    void onSubTaskCanceled(TaskSpecification *child);

private:
    enum ChildPhase { ChildPending, ChildRunning, ChildDone };
    // What the task keeps per child, so that no step needs to search the lists: a run of
    // many thousand children costs in proportion to their number.
    struct ChildRecord
    {
        ChildPhase phase = ChildPending;
        // The child's progress as last added into m_progressSum.
        double progress = 0.0;
    };

    // Moves an ended child to m_doneTasks; false if it had already ended.
    bool markDone(TaskSpecification *child);
    // Hands the outcome to subtasksDone() unless the task is no longer running: it has
    // ended already (a subclass ended it, or a start request arrives late) or was reset.
    void reportDone();
    // Emits otherTaskCancelled and passes the notice to every child.
    void tellChildren(TaskSpecification *cancelled);
    // m_progressSum afresh from the children.
    void recomputeProgress();

    QHash<const TaskSpecification *, ChildRecord> m_children;
    double m_progressSum = 0.0;
    // What released children reported; their speed is reported once.
    bool m_released = false;
    quint64 m_keptDone = 0;
    quint64 m_keptTotal = 0;
    quint64 m_keptSpeed = 0;

protected:
    QList<TaskSpecification *> m_subTasks;
    QList<TaskSpecification *> m_pendingTasks;
    QList<TaskSpecification *> m_runningTasks;
    QList<TaskSpecification *> m_doneTasks;
    int m_maxRunning;
    bool m_cancelPropagated;
};

#endif
