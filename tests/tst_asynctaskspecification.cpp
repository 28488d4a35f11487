/*
 * Tests how ASyncTaskSpecification runs a worker made by createFunction on a thread-pool thread
 * and turns the worker's signals and result into the task's own signals and state on the test
 * thread. ScriptedAsyncTask gives each new ScriptedFunc a copy of its WorkerScript. The script's
 * pointers reach back to the test's semaphore and atomics, so the test can see when the worker
 * starts, returns and is destroyed, and which thread it ran on. Recorder logs each task signal
 * with the thread it arrived on. The tests cover the order and scaling of relayed output, cancel
 * and reset during a run, running again, and a task ending only once whatever ending calls follow.
 */
#include "asynctaskspecification.h"
#include "livetasks.h"
#include "testmain.h"

#include <QPointer>
#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QThread>
#include <QThreadPool>
#include <QtTest>

#include <atomic>

namespace {

// The worker's behaviour for one run: what it emits and returns, plus optional links to objects
// the test owns. A null pointer or a zero lingerMs turns the matching step off.
struct WorkerScript
{
    bool result = true;
    QList<qreal> progress;
    QStringList messages;
    QStringList errors;
    QSemaphore *started = nullptr;   // released when run() begins
    int lingerMs = 0;                // keeps running after announcing itself
    std::atomic<bool> *ran = nullptr;        // set when run() returns
    std::atomic<bool> *destroyed = nullptr;  // set by the worker's destructor
    std::atomic<QThread *> *runThread = nullptr;
};

class ScriptedFunc : public ASyncFunc
{
    Q_OBJECT
public:
    // The script is copied at creation, so changing the task's script later affects only workers
    // created afterwards; eachExecuteRunsAFreshWorker relies on this.
    explicit ScriptedFunc(const WorkerScript &script) : m_script(script) {}
    ~ScriptedFunc() override
    {
        if (m_script.destroyed)
            *m_script.destroyed = true;
    }

    // The order is fixed: report the thread, release started, linger, then messages, errors and
    // progress, and only then mark ran. Tests that cancel or reset acquire started first, so with
    // a linger their call lands while the worker is still sleeping.
    bool run() override
    {
        if (m_script.runThread)
            *m_script.runThread = QThread::currentThread();
        if (m_script.started)
            m_script.started->release();
        if (m_script.lingerMs)
            QThread::msleep(m_script.lingerMs);
        for (const QString &m : std::as_const(m_script.messages))
            emit message(m);
        for (const QString &e : std::as_const(m_script.errors))
            emit error(e);
        for (qreal p : std::as_const(m_script.progress))
            emit progress(p);
        if (m_script.ran)
            *m_script.ran = true;
        return m_script.result;
    }

private:
    WorkerScript m_script; // a copy: the worker owns its data
};

class ScriptedAsyncTask : public ASyncTaskSpecification
{
    Q_OBJECT
public:
    explicit ScriptedAsyncTask(double share) : ASyncTaskSpecification(nullptr, share) {}
    // The tests need one call per execute; created counts the workers, so a test can see that a
    // second execute made a new one.
    ASyncFunc *createFunction() override
    {
        ++created;
        return new ScriptedFunc(script);
    }

    WorkerScript script;
    int created = 0;
};

// Records every signal of the task with the thread it arrived on.
struct Recorder
{
    QStringList events;
    QList<QThread *> threads;

    // The connections are direct and use the task as context, so each lambda runs on whichever
    // thread emits the task's signal. The recorded threads therefore show where the task emitted,
    // not where a receiver lives.
    void attach(TaskSpecification *task)
    {
        auto note = [this](const QString &event) {
            events << event;
            threads << QThread::currentThread();
        };
        QObject::connect(task, &TaskSpecification::updateProgress, task,
                         [note](qreal v) { note(QStringLiteral("progress %1").arg(v)); },
                         Qt::DirectConnection);
        QObject::connect(task, &TaskSpecification::message, task,
                         [note](const QString &m) { note(QStringLiteral("message ") + m); },
                         Qt::DirectConnection);
        QObject::connect(task, &TaskSpecification::error, task,
                         [note](const QString &m) { note(QStringLiteral("error ") + m); },
                         Qt::DirectConnection);
        QObject::connect(task, &TaskSpecification::finished, task,
                         [note] { note(QStringLiteral("finished")); }, Qt::DirectConnection);
        QObject::connect(task, &TaskSpecification::canceled, task,
                         [note] { note(QStringLiteral("canceled")); }, Qt::DirectConnection);
    }
};

// TaskUserCanceled is not counted. The tests that wait with ended() all end by the worker's result
// or by errorCancel.
bool ended(const TaskSpecification &task)
{
    return task.state() == TaskSpecification::TaskFinished
        || task.state() == TaskSpecification::TaskErrorCanceled;
}

} // namespace

// How a task ends first in endsAtMostOnce: by the worker's result, or by a call made
// while the worker still runs, whose result then arrives late.
enum FirstEnding { WorkerSucceeds, WorkerFails, UserCancelFirst, ErrorCancelFirst };
enum SecondEnding { FinishAgain, ErrorCancelAgain, UserCancelAgain };

class tst_ASyncTaskSpecification : public QObject
{
    Q_OBJECT
private slots:
    void init() { m_liveTasks.begin(); }
    // Each test function starts with m_liveTasks.begin() and must finish with settled() true;
    // otherwise report() becomes the failure message.
    void cleanup() { QVERIFY2(m_liveTasks.settled(), qPrintable(m_liveTasks.report())); }

    void resultEndsTheTaskOnTheGuiThread_data();
    void resultEndsTheTaskOnTheGuiThread();
    void workerRunsInThePoolAndIsDeletedAfterwards();
    void userCancelDoesNotInterruptTheWorker();
    void resetWaitsForTheWorkerAndIgnoresItsLateResult();
    void eachExecuteRunsAFreshWorker();
    void endsAtMostOnce_data();
    void endsAtMostOnce();

private:
    LiveTasks m_liveTasks;
};

void tst_ASyncTaskSpecification::resultEndsTheTaskOnTheGuiThread_data()
{
    QTest::addColumn<bool>("result");
    QTest::addColumn<double>("share");
    QTest::addColumn<QList<qreal>>("progress");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<QStringList>("errors");
    QTest::addColumn<QStringList>("expected");

    // With no worker progress, a success still reports the full share, 0.4, before finished.
    QTest::newRow("silent success") << true << 0.4 << QList<qreal>() << QStringList()
                                    << QStringList()
                                    << QStringList{"progress 0.4", "finished"};
    // Worker progress is multiplied by share, and success adds one more progress equal to share:
    // 0.5 × 0.2 gives 0.1, then 0.2, then finished.
    QTest::newRow("progress is scaled by the share")
        << true << 0.2 << QList<qreal>{0.5} << QStringList() << QStringList()
        << QStringList{"progress 0.1", "progress 0.2", "finished"};
    QTest::newRow("lines arrive in order before the result")
        << true << 1.0 << QList<qreal>{0.25} << QStringList{"one", "two"} << QStringList{"look"}
        << QStringList{"message one", "message two", "error look", "progress 0.25",
                       "progress 1", "finished"};
    // On failure the scaled 0.5 × 0.5 = 0.25 is kept, no closing progress of the full share
    // follows, and canceled replaces finished.
    QTest::newRow("failure ends with canceled and keeps progress")
        << false << 0.5 << QList<qreal>{0.5} << QStringList{"why"} << QStringList()
        << QStringList{"message why", "progress 0.25", "canceled"};
}

void tst_ASyncTaskSpecification::resultEndsTheTaskOnTheGuiThread()
{
    QFETCH(bool, result);
    QFETCH(double, share);
    QFETCH(QList<qreal>, progress);
    QFETCH(QStringList, messages);
    QFETCH(QStringList, errors);
    QFETCH(QStringList, expected);

    ScriptedAsyncTask task(share);
    task.script.result = result;
    task.script.progress = progress;
    task.script.messages = messages;
    task.script.errors = errors;
    Recorder recorder;
    recorder.attach(&task);

    task.execute();
    // execute() returns at once with the task running. The result arrives through this thread's
    // event loop, which the QTRY macro keeps turning.
    QCOMPARE(task.state(), TaskSpecification::TaskRunning);
    QTRY_VERIFY_WITH_TIMEOUT(ended(task), 5000);

    QCOMPARE(recorder.events, expected);
    // Every signal, including the worker's relayed output, must come from the test thread.
    for (QThread *thread : std::as_const(recorder.threads))
        QCOMPARE(thread, QThread::currentThread());
    QCOMPARE(task.state(), result ? TaskSpecification::TaskFinished
                                  : TaskSpecification::TaskErrorCanceled);
}

void tst_ASyncTaskSpecification::workerRunsInThePoolAndIsDeletedAfterwards()
{
    std::atomic<bool> destroyed{false};
    std::atomic<QThread *> runThread{nullptr};
    ScriptedAsyncTask task(1.0);
    task.script.destroyed = &destroyed;
    task.script.runThread = &runThread;

    task.execute();
    QTRY_VERIFY_WITH_TIMEOUT(ended(task), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(destroyed.load(), 5000);
    // The worker ran off the test thread and was destroyed after the task ended. The destruction
    // may come later than the end, hence the second wait.
    QVERIFY(runThread.load() != nullptr);
    QVERIFY(runThread.load() != QThread::currentThread());
}

void tst_ASyncTaskSpecification::userCancelDoesNotInterruptTheWorker()
{
    QSemaphore started;
    std::atomic<bool> ran{false};
    ScriptedAsyncTask task(1.0);
    task.script.started = &started;
    // The 50 ms linger keeps the worker running when userCanceled() is called after started has
    // been acquired.
    task.script.lingerMs = 50;
    task.script.ran = &ran;
    QSignalSpy canceled(&task, &TaskSpecification::canceled);

    task.execute();
    QVERIFY(started.tryAcquire(1, 5000));
    // userCanceled() here neither ends the task nor stops the worker: the state stays TaskRunning,
    // the worker's success still finishes the task, and canceled is never emitted.
    task.userCanceled();
    QCOMPARE(task.state(), TaskSpecification::TaskRunning);

    QTRY_VERIFY_WITH_TIMEOUT(ended(task), 5000);
    QVERIFY(ran.load());
    QCOMPARE(task.state(), TaskSpecification::TaskFinished);
    QCOMPARE(canceled.count(), 0);
}

void tst_ASyncTaskSpecification::resetWaitsForTheWorkerAndIgnoresItsLateResult()
{
    QSemaphore started;
    std::atomic<bool> ran{false};
    ScriptedAsyncTask task(1.0);
    task.script.started = &started;
    task.script.lingerMs = 100;
    task.script.ran = &ran;
    QSignalSpy finished(&task, &TaskSpecification::finished);
    QSignalSpy canceled(&task, &TaskSpecification::canceled);

    task.execute();
    QVERIFY(started.tryAcquire(1, 5000));
    // reset() must block until run() has returned, since ran is read right after it. It must also
    // leave the task TaskIdle while the worker's result is still pending.
    task.reset();
    QVERIFY2(ran.load(), "reset() returned while the worker was still running");
    QCOMPARE(task.state(), TaskSpecification::TaskIdle);

    // The result was queued before the reset; it arrives now and changes nothing.
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    QCOMPARE(task.state(), TaskSpecification::TaskIdle);
    QCOMPARE(finished.count(), 0);
    QCOMPARE(canceled.count(), 0);
}

void tst_ASyncTaskSpecification::eachExecuteRunsAFreshWorker()
{
    ScriptedAsyncTask task(1.0);
    // The first worker fails, leaving the task TaskErrorCanceled; reset() makes it ready to
    // execute again.
    task.script.result = false;
    task.execute();
    QTRY_VERIFY_WITH_TIMEOUT(ended(task), 5000);
    QCOMPARE(task.state(), TaskSpecification::TaskErrorCanceled);

    task.reset();
    // This is set between reset and the second execute. The new worker copies it at creation, so
    // this run succeeds.
    task.script.result = true;
    task.execute();
    QTRY_VERIFY_WITH_TIMEOUT(ended(task), 5000);
    QCOMPARE(task.state(), TaskSpecification::TaskFinished);
    QCOMPARE(task.created, 2);
}

void tst_ASyncTaskSpecification::endsAtMostOnce_data()
{
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("second");
    QTest::addColumn<bool>("deleteLaterInSlot");
    QTest::addColumn<bool>("expectFinished");

    const struct {
        FirstEnding ending;
        const char *name;
        bool finishes;
    } firsts[] = {{WorkerSucceeds, "worker succeeds", true},
                  {WorkerFails, "worker fails", false},
                  {UserCancelFirst, "user cancel, then the worker's success", false},
                  {ErrorCancelFirst, "error cancel, then the worker's success", false}};
    const struct {
        SecondEnding ending;
        const char *name;
    } seconds[] = {{FinishAgain, "finish"}, {ErrorCancelAgain, "error cancel"}, {UserCancelAgain, "user cancel"}};
    for (const auto &first : firsts) {
        for (const auto &second : seconds) {
            for (bool deleteLater : {false, true}) {
                // 4 first endings × 3 second endings × 2 deletion choices give 24 rows, e.g.
                // "worker fails; user cancel from the slot, deleteLater". Only the worker's own
                // success is expected to finish the task.
                QTest::addRow("%s; %s from the slot%s", first.name, second.name, deleteLater ? ", deleteLater" : "")
                    << int(first.ending) << int(second.ending) << deleteLater << first.finishes;
            }
        }
    }
}

// The second ending comes from the slot of the first: with deferred deletion the task may be
// gone by the time the event loop has run again. A worker's result that arrives for a task
// that has ended, or no longer exists, is dropped.
void tst_ASyncTaskSpecification::endsAtMostOnce()
{
    QFETCH(int, first);
    QFETCH(int, second);
    QFETCH(bool, deleteLaterInSlot);
    QFETCH(bool, expectFinished);

    QSemaphore started;
    // The task is on the heap so the slot may deleteLater() it. alive turns null once the task is
    // deleted, so the guard's delete then does nothing; otherwise the guard frees the task when
    // the test returns.
    auto *task = new ScriptedAsyncTask(1.0);
    const QPointer<ScriptedAsyncTask> alive(task);
    const auto release = qScopeGuard([&alive] { delete alive.data(); });
    // Only WorkerFails makes the worker fail. After a cancel that comes first, the worker's
    // success arrives late and must be dropped.
    task->script.result = first != WorkerFails;
    task->script.started = &started;
    QSignalSpy destroyed(task, &QObject::destroyed);
    int finished = 0;
    int canceled = 0;
    // Runs inside the slot of the first ending signal: it may schedule deletion, then calls a
    // second ending, which must not emit a second ending signal.
    const auto onEnd = [&] {
        if (deleteLaterInSlot)
            task->deleteLater();
        switch (second) {
        case FinishAgain: task->finish(); break;
        case ErrorCancelAgain: task->errorCancel(); break;
        default: task->userCancel(); break;
        }
    };
    connect(task, &TaskSpecification::finished, this, [&] { ++finished; onEnd(); });
    connect(task, &TaskSpecification::canceled, this, [&] { ++canceled; onEnd(); });

    task->execute();
    // Before the result can arrive: it is delivered through this thread's event loop.
    if (first == UserCancelFirst)
        task->userCancel();
    else if (first == ErrorCancelFirst)
        task->errorCancel();
    // Whatever ended the task first, the worker still starts.
    QVERIFY(started.tryAcquire(1, 5000));
    // Once the pool is idle the worker has returned, and its result is waiting for this thread.
    QVERIFY(QThreadPool::globalInstance()->waitForDone(5000));
    QTRY_COMPARE_WITH_TIMEOUT(finished + canceled, 1, 5000);
    // Deferred deletions are flushed explicitly together with processEvents, so a deleteLater from
    // the slot takes effect and any late result meets a deleted task.
    for (int i = 0; i < 10; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    QCOMPARE(finished, expectFinished ? 1 : 0);
    QCOMPARE(canceled, expectFinished ? 0 : 1);
    QCOMPARE(destroyed.count(), deleteLaterInSlot ? 1 : 0);
    if (!deleteLaterInSlot) {
        // A task that still exists keeps its first ending: TaskFinished after the worker's
        // success, TaskUserCanceled after userCancel, and TaskErrorCanceled after the worker's
        // failure or errorCancel.
        const TaskSpecification::TaskState expected = first == WorkerSucceeds ? TaskSpecification::TaskFinished
                                                      : first == UserCancelFirst
                                                          ? TaskSpecification::TaskUserCanceled
                                                          : TaskSpecification::TaskErrorCanceled;
        QCOMPARE(task->state(), expected);
    }
}

CORVANE_TEST_GUILESS_MAIN(tst_ASyncTaskSpecification)
#include "tst_asynctaskspecification.moc"
