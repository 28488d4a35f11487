/*
 * Exercises the TaskSpecification contract through ScriptedTask and small local subclasses: how
 * each kind of ending sets the state and signals, that a task ends at most once, how progress is
 * scaled by the task's share, how reset reopens a task, which tasks react to a sibling's
 * cancellation, and the base-class defaults. Every test function is bracketed by the LiveTasks
 * fixture, begun in init and checked in cleanup, so a test that leaves tasks unsettled fails with
 * its report. Signals are observed either with QSignalSpy or through recordSignals, which keeps
 * their order across different signals.
 */
#include "livetasks.h"
#include "scriptedtask.h"
#include "testmain.h"

#include <QPointer>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QtTest>

// Records every signal of a task in emission order as readable strings.
static void recordSignals(TaskSpecification *task, QStringList *events)
{
    // Each connection uses the task itself as context, so the lambdas are disconnected when the
    // task is destroyed and never write into events afterwards.
    QObject::connect(task, &TaskSpecification::updateProgress, task,
                     [events](qreal v) { events->append(QStringLiteral("progress %1").arg(v)); });
    QObject::connect(task, &TaskSpecification::finished, task, [events, task](TaskSpecification *t) {
        // The signal's argument is compared with the recorded task, so a wrong pointer shows up as
        // "finished other" instead of passing unnoticed.
        events->append(t == task ? QStringLiteral("finished self") : QStringLiteral("finished other"));
    });
    QObject::connect(task, &TaskSpecification::canceled, task, [events, task](TaskSpecification *t) {
        events->append(t == task ? QStringLiteral("canceled self") : QStringLiteral("canceled other"));
    });
}

// Gives data-row names for ScriptedTask::Ending values; any value other than Finish or ErrorCancel
// is named user cancel.
static const char *endingName(int ending)
{
    switch (ending) {
    case ScriptedTask::Finish: return "finish";
    case ScriptedTask::ErrorCancel: return "error cancel";
    default: return "user cancel";
    }
}

class tst_TaskSpecification : public QObject
{
    Q_OBJECT
private slots:
    // Starts LiveTasks tracking before each test function; cleanup then fails with the LiveTasks
    // report unless settled() holds.
    void init() { m_liveTasks.begin(); }
    void cleanup() { QVERIFY2(m_liveTasks.settled(), qPrintable(m_liveTasks.report())); }

    void endings_data();
    void endings();
    void endsAtMostOnce_data();
    void endsAtMostOnce();
    void progressIsScaledNotClamped_data();
    void progressIsScaledNotClamped();
    void resetRearms();
    void otherTaskCancelledReachesOnlyRunningSiblings_data();
    void otherTaskCancelledReachesOnlyRunningSiblings();
    void userCancelRequestAloneChangesNothing();
    void baseTimeTickOverwritesCounters();
    void liveCountFollowsConstructionAndDeletion();

private:
    LiveTasks m_liveTasks;
};

void tst_TaskSpecification::endings_data()
{
    QTest::addColumn<int>("ending");
    QTest::addColumn<QStringList>("expectedSignals");
    QTest::addColumn<int>("expectedState");
    QTest::addColumn<double>("expectedProgress");

    // Reported 0.4 of its own work before ending; the share is 0.25.
    QTest::newRow("finish reports the full share, then finished")
        << int(ScriptedTask::Finish) << QStringList{"progress 0.25", "finished self"}
        << int(TaskSpecification::TaskFinished) << 0.25;
    // 0.1 is the 0.4 reported earlier scaled by the 0.25 share (0.4 × 0.25); a cancel leaves it
    // there and emits no progress of its own.
    QTest::newRow("error cancel keeps the progress")
        << int(ScriptedTask::ErrorCancel) << QStringList{"canceled self"}
        << int(TaskSpecification::TaskErrorCanceled) << 0.1;
    QTest::newRow("user cancel keeps the progress")
        << int(ScriptedTask::UserCancel) << QStringList{"canceled self"}
        << int(TaskSpecification::TaskUserCanceled) << 0.1;
}

void tst_TaskSpecification::endings()
{
    QFETCH(int, ending);
    QFETCH(QStringList, expectedSignals);
    QFETCH(int, expectedState);
    QFETCH(double, expectedProgress);

    // The arguments after the name are an optional log, the QObject parent and the share; no log
    // or parent is needed here.
    ScriptedTask task(QStringLiteral("t"), nullptr, nullptr, 0.25);
    task.execute();
    task.setProgress(0.4);
    QStringList events;
    // Recording starts after execute and setProgress, so only the signals caused by the ending
    // itself are compared.
    recordSignals(&task, &events);

    task.end(ScriptedTask::Ending(ending));

    QCOMPARE(events, expectedSignals);
    QCOMPARE(int(task.state()), expectedState);
    QCOMPARE(task.progress(), expectedProgress);
}

// Every ordered pair of endings: the second one, called after the first or from the
// slot that receives the first one's signal, and with or without that slot deleting the
// task later, changes nothing.
void tst_TaskSpecification::endsAtMostOnce_data()
{
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("second");
    QTest::addColumn<bool>("secondFromSlot");
    QTest::addColumn<bool>("deleteLaterInSlot");

    // Three endings by three endings by two by two gives 36 rows, including the same ending
    // repeated.
    const int endings[] = {ScriptedTask::Finish, ScriptedTask::ErrorCancel, ScriptedTask::UserCancel};
    for (int first : endings) {
        for (int second : endings) {
            for (bool fromSlot : {false, true}) {
                for (bool deleteLater : {false, true}) {
                    QTest::addRow("%s then %s%s%s", endingName(first), endingName(second),
                                  fromSlot ? " from the slot" : "", deleteLater ? ", deleteLater" : "")
                        << first << second << fromSlot << deleteLater;
                }
            }
        }
    }
}

void tst_TaskSpecification::endsAtMostOnce()
{
    QFETCH(int, first);
    QFETCH(int, second);
    QFETCH(bool, secondFromSlot);
    QFETCH(bool, deleteLaterInSlot);

    auto *task = new ScriptedTask(QStringLiteral("t"), nullptr, nullptr, 0.5);
    // The QPointer becomes null once a deferred delete has run, so the guard deletes the task only
    // while it still exists; deleting a null pointer does nothing.
    const QPointer<ScriptedTask> alive(task);
    // Deleted on every way out, a failed comparison included, so that only real leaks fail the leak check.
    const auto release = qScopeGuard([&alive] { delete alive.data(); });
    QSignalSpy destroyed(task, &QObject::destroyed);
    QStringList events;
    recordSignals(task, &events);
    // The slot runs inside the first ending's signal emission; deleteLater only posts a deferred
    // delete, so the task stays valid for the nested end call and for the checks below until
    // sendPostedEvents.
    const auto onEnd = [&] {
        if (deleteLaterInSlot)
            task->deleteLater();
        if (secondFromSlot)
            task->end(ScriptedTask::Ending(second));
    };
    // Both kinds of ending lead to the same slot, so whichever ending comes first, the second
    // attempt can be made from inside its emission.
    connect(task, &TaskSpecification::finished, this, onEnd);
    connect(task, &TaskSpecification::canceled, this, onEnd);

    task->execute();
    task->end(ScriptedTask::Ending(first));
    if (!secondFromSlot)
        task->end(ScriptedTask::Ending(second));

    // Only the first ending may leave a trace: a Finish reports the full 0.5 share and then
    // finished, while either cancel emits canceled alone.
    const QStringList expected = first == ScriptedTask::Finish
                                     ? QStringList{"progress 0.5", "finished self"}
                                     : QStringList{"canceled self"};
    QCOMPARE(events, expected);
    const TaskSpecification::TaskState expectedState = first == ScriptedTask::Finish
                                                           ? TaskSpecification::TaskFinished
                                                       : first == ScriptedTask::ErrorCancel
                                                           ? TaskSpecification::TaskErrorCanceled
                                                           : TaskSpecification::TaskUserCanceled;
    QCOMPARE(task->state(), expectedState);
    QVERIFY(task->hasEnded());

    // Flushes the deferred delete posted by the slot; a count of 1 exactly when deleteLater was
    // called, and 0 otherwise, shows no ending deleted the task by itself.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(destroyed.count(), deleteLaterInSlot ? 1 : 0);
}

void tst_TaskSpecification::progressIsScaledNotClamped_data()
{
    QTest::addColumn<double>("share");
    QTest::addColumn<double>("fraction");
    QTest::addColumn<double>("expected");

    QTest::newRow("half of 0.4") << 0.4 << 0.5 << 0.2;
    QTest::newRow("no clamping above 1") << 0.5 << 2.0 << 1.0;
    QTest::newRow("no clamping below 0") << 0.5 << -1.0 << -0.5;
    QTest::newRow("root share") << 1.0 << 0.35 << 0.35;
}

void tst_TaskSpecification::progressIsScaledNotClamped()
{
    QFETCH(double, share);
    QFETCH(double, fraction);
    QFETCH(double, expected);

    ScriptedTask task(QStringLiteral("t"), nullptr, nullptr, share);
    QSignalSpy spy(&task, &TaskSpecification::updateProgress);
    task.setProgress(fraction);
    task.setProgress(fraction); // an unchanged value is emitted again
    // Both calls emit, so checking the second emission shows that a repeated value is scaled the
    // same way as the first.
    QCOMPARE(spy.count(), 2);
    QCOMPARE(spy.at(1).at(0).toDouble(), expected);
    QCOMPARE(task.progress(), expected);
}

void tst_TaskSpecification::resetRearms()
{
    ScriptedTask task(QStringLiteral("t"), nullptr, nullptr, 0.5);
    QSignalSpy progress(&task, &TaskSpecification::updateProgress);

    // Already at 0: the reset still reports it.
    task.reset();
    QCOMPARE(progress.count(), 1);
    QCOMPARE(progress.at(0).at(0).toDouble(), 0.0);

    task.execute();
    // A user-cancel request made before the ending does not stop a Finish, which still raises
    // progress to the full 0.5 share.
    task.userCanceled();
    task.end(ScriptedTask::Finish);
    QCOMPARE(task.progress(), 0.5);

    progress.clear();
    // Returns the state to idle, clears the user-cancel request and rewinds progress from 0.5 to
    // 0, announcing the 0.
    task.reset();
    QCOMPARE(task.state(), TaskSpecification::TaskIdle);
    QVERIFY(!task.isUserCanceled());
    QCOMPARE(task.progress(), 0.0);
    QCOMPARE(progress.count(), 1);
    QCOMPARE(progress.at(0).at(0).toDouble(), 0.0);

    // Open to an ending again, once.
    QVERIFY(!task.hasEnded());
    QSignalSpy canceled(&task, &TaskSpecification::canceled);
    task.execute();
    // Only the first ending after the reset counts: the user cancel that follows adds no canceled
    // signal and leaves the ErrorCanceled state.
    task.end(ScriptedTask::ErrorCancel);
    task.end(ScriptedTask::UserCancel);
    QCOMPARE(canceled.count(), 1);
    QCOMPARE(task.state(), TaskSpecification::TaskErrorCanceled);
}

// A sibling notice is wired from a composed parent's otherTaskCancelled signal;
// the sender here stands in for that parent.
void tst_TaskSpecification::otherTaskCancelledReachesOnlyRunningSiblings_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("aboutItself");
    QTest::addColumn<bool>("handled");

    // Only a running task reacts to a notice about a sibling; a running task told about itself, or
    // a task in any other state, ignores it.
    QTest::newRow("running, about a sibling") << int(TaskSpecification::TaskRunning) << false << true;
    QTest::newRow("running, about itself") << int(TaskSpecification::TaskRunning) << true << false;
    QTest::newRow("idle") << int(TaskSpecification::TaskIdle) << false << false;
    QTest::newRow("finished") << int(TaskSpecification::TaskFinished) << false << false;
    QTest::newRow("error canceled") << int(TaskSpecification::TaskErrorCanceled) << false << false;
    QTest::newRow("user canceled") << int(TaskSpecification::TaskUserCanceled) << false << false;
}

void tst_TaskSpecification::otherTaskCancelledReachesOnlyRunningSiblings()
{
    QFETCH(int, state);
    QFETCH(bool, aboutItself);
    QFETCH(bool, handled);

    QStringList log;
    ScriptedTask sender(QStringLiteral("parent"), nullptr, nullptr);
    ScriptedTask task(QStringLiteral("t"), &log, nullptr);
    ScriptedTask sibling(QStringLiteral("s"), nullptr, nullptr);
    // forceState puts the receiver straight into the row's state without running it.
    task.forceState(TaskSpecification::TaskState(state));
    // The string-based connect is checked for true, so a misspelt signal or slot fails the test
    // instead of silently never firing.
    QVERIFY(QObject::connect(&sender, SIGNAL(otherTaskCancelled(TaskSpecification*)), &task,
                             SLOT(onOtherTaskCancelled(TaskSpecification*))));

    emit sender.otherTaskCancelled(aboutItself ? &task : &sibling);

    // A handled notice shows as the "t:notice" entry in the receiver's log; an empty log means the
    // notice was ignored.
    QCOMPARE(log, handled ? QStringList{"t:notice"} : QStringList());
}

void tst_TaskSpecification::userCancelRequestAloneChangesNothing()
{
    // A task that keeps the base behaviour runs on to its own end.
    class PlainTask : public TaskSpecification
    {
    public:
        PlainTask() : TaskSpecification(nullptr, 1.0) {}
        void execute() override { m_state = TaskRunning; }
    } task;
    task.execute();
    QSignalSpy finished(&task, &TaskSpecification::finished);
    QSignalSpy canceled(&task, &TaskSpecification::canceled);
    QSignalSpy progress(&task, &TaskSpecification::updateProgress);

    // The base userCanceled only records the request: the task stays running and emits no
    // finished, canceled or progress signal.
    task.userCanceled();

    QVERIFY(task.isUserCanceled());
    QCOMPARE(task.state(), TaskSpecification::TaskRunning);
    QCOMPARE(finished.count() + canceled.count() + progress.count(), 0);
}

void tst_TaskSpecification::baseTimeTickOverwritesCounters()
{
    class PlainTask : public TaskSpecification
    {
    public:
        PlainTask() : TaskSpecification(nullptr, 1.0) {}
        void execute() override { m_state = TaskRunning; }
    } task;
    // Each out-parameter starts non-zero or true, so the zeroes and false afterwards show that the
    // base timeTick writes every one of them.
    quint64 done = 7, total = 8, speed = 9;
    bool downloading = true;
    task.timeTick(done, total, speed, downloading);
    QCOMPARE(done, quint64(0));
    QCOMPARE(total, quint64(0));
    QCOMPARE(speed, quint64(0));
    QVERIFY(!downloading);
}

void tst_TaskSpecification::liveCountFollowsConstructionAndDeletion()
{
    const int before = TaskSpecification::liveCount();
    auto *parent = new ScriptedTask(QStringLiteral("p"), nullptr, nullptr);
    // The child is held only through its QObject parent, so deleting the parent also removes it
    // from the count.
    new ScriptedTask(QStringLiteral("c"), nullptr, parent);
    QCOMPARE(TaskSpecification::liveCount(), before + 2);
    // deleteLater only posts the deletion, so both tasks are still counted until the deferred
    // delete is processed below.
    parent->deleteLater();
    QCOMPARE(TaskSpecification::liveCount(), before + 2);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(TaskSpecification::liveCount(), before);
}

CORVANE_TEST_GUILESS_MAIN(tst_TaskSpecification)
#include "tst_taskspecification.moc"
