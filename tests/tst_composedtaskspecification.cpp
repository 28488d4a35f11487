/*
 * Tests a composed task that runs its child tasks at most limit at a time and derives its own end
 * from theirs. TestComposed builds parents whose ScriptedTask children write to one shared log,
 * and the parent logs its own end there as well, so each test compares the exact order of child
 * starts, notices, cancel requests and the parent's end. Child starts are queued, so tests call
 * spin() to deliver them together with deferred deletes. LiveTasks, begun in init() and checked in
 * cleanup(), fails a test that leaves tasks behind.
 */
#include "composedtaskspecification.h"
#include "livetasks.h"
#include "scriptedtask.h"
#include "testmain.h"

#include <QPointer>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QtTest>

namespace {

// A composed task whose children are scripted leaves. The parent logs its own
// end into the children's log so a test sees the whole order of events.
class TestComposed : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    // The parent writes 'name:finished' or 'name:canceled' to the same list its children use;
    // limit is the number of children that may run at once.
    TestComposed(int limit, QStringList *log, const QString &name = QStringLiteral("parent"),
                 double share = 1.0)
        : ComposedTaskSpecification(limit, share, nullptr)
        , m_log(log)
    {
        connect(this, &TaskSpecification::finished, this,
                [this, name] { m_log->append(name + QStringLiteral(":finished")); });
        connect(this, &TaskSpecification::canceled, this,
                [this, name] { m_log->append(name + QStringLiteral(":canceled")); });
    }

    // Children are named prefix plus 1 to count, each with share 1/count and this object as their
    // QObject parent, so they are deleted with it; a count of 0 adds nothing.
    QList<ScriptedTask *> addChildren(int count, const QString &prefix = QString())
    {
        QList<ScriptedTask *> added;
        for (int i = 1; i <= count; ++i) {
            auto *child = new ScriptedTask(prefix + QString::number(i), m_log, this, 1.0 / count);
            addSubTask(child);
            added.append(child);
        }
        return added;
    }

    // Starting the children is all the work this test task does itself.
    void execute() override { executeSubTasks(); }

    // What the system's subclasses do to repeat a run in place.
    QList<ScriptedTask *> retryInPlace(int count)
    {
        // The old children go first; the retryInPlace test shows they no longer reach the parent,
        // are deleted later, and that progress restarts at 0.
        dropSubTasksAndReset();
        QList<ScriptedTask *> added = addChildren(count, QStringLiteral("r"));
        executeSubTasks();
        return added;
    }

    // Lets outcomeRule set the base class's flag without a real child failure.
    void setCancelPropagated(bool on) { m_cancelPropagated = on; }

    int outcomes = 0; // calls of subtasksDone()

protected:
    // Counted so that endsAtMostOnce can check the outcome is decided once per run; the base class
    // then proceeds as usual.
    void subtasksDone() override
    {
        ++outcomes;
        ComposedTaskSpecification::subtasksDone();
    }

private:
    QStringList *m_log;
};

// Lets every queued start and deferred delete that is due be delivered.
void spin()
{
    // Twenty rounds, so that starts posted while earlier ones are being delivered, through chains
    // of parent and child, are also delivered in this call.
    for (int i = 0; i < 20; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

TaskSpecification::TaskState stateFromLetter(QChar c)
{
    // Letters for outcomeRule; any other letter, 'U' included, gives TaskUserCanceled.
    switch (c.toLatin1()) {
    case 'I': return TaskSpecification::TaskIdle;
    case 'R': return TaskSpecification::TaskRunning;
    case 'F': return TaskSpecification::TaskFinished;
    case 'E': return TaskSpecification::TaskErrorCanceled;
    default: return TaskSpecification::TaskUserCanceled;
    }
}

} // namespace

class tst_ComposedTaskSpecification : public QObject
{
    Q_OBJECT
private slots:
    void init() { m_liveTasks.begin(); }
    // When tasks are still live at the end of a test, it fails with LiveTasks' report of them.
    void cleanup() { QVERIFY2(m_liveTasks.settled(), qPrintable(m_liveTasks.report())); }

    void outcomeRule_data();
    void outcomeRule();
    void withoutChildrenFinishesInsideExecute();
    void startsAreQueuedAndLimited();
    void childNeverStartsInsideItsPredecessorsEnd();
    void failedChildEndsParentInsideItsCancelSignal();
    void cancelNoticeOncePerRun();
    void cancelNoticeReachesGrandchildren();
    void userCancel_data();
    void userCancel();
    void noDoubleEndWhenQueuedStartArrivesLate_data();
    void noDoubleEndWhenQueuedStartArrivesLate();
    void endsAtMostOnce_data();
    void endsAtMostOnce();
    void limitBelowOne_data();
    void limitBelowOne();
    void progressSums();
    void timeTickSums();
    void forwardsMessagesAndErrors();
    void retryInPlace();
    void resetRerunsTheSameChildren();

private:
    LiveTasks m_liveTasks;
};

// Each row fixes the children's states and the two flags, then calls getStateFromSubTasks()
// without running anything.
void tst_ComposedTaskSpecification::outcomeRule_data()
{
    QTest::addColumn<QString>("childStates"); // one letter per child: I R F E U
    QTest::addColumn<bool>("userRequested");
    QTest::addColumn<bool>("cancelPropagated");
    QTest::addColumn<int>("expected");

    const int finished = TaskSpecification::TaskFinished;
    const int error = TaskSpecification::TaskErrorCanceled;
    const int user = TaskSpecification::TaskUserCanceled;
    const int running = TaskSpecification::TaskRunning;

    // A child in error outweighs everything, and a user-canceled child gives a user cancel.
    // Unstarted children give a user cancel after a request, an error cancel after a propagated
    // cancel, and running otherwise; finished children alone give finished.
    QTest::newRow("no children") << "" << false << false << finished;
    QTest::newRow("all finished") << "FFF" << false << false << finished;
    QTest::newRow("all finished despite a user request") << "FF" << true << false << finished;
    QTest::newRow("error") << "FEI" << false << true << error;
    QTest::newRow("user cancel") << "FUI" << false << true << user;
    // Order does not matter: an error anywhere beats a user cancel.
    QTest::newRow("error after user cancel") << "UE" << false << true << error;
    QTest::newRow("user cancel after error") << "EU" << false << true << error;
    QTest::newRow("error outweighs the user's request") << "FE" << true << true << error;
    QTest::newRow("unstarted after a user request") << "FII" << true << false << user;
    QTest::newRow("unstarted after a cancel") << "FII" << false << true << error;
    QTest::newRow("unstarted without any cancel") << "FII" << false << false << running;
}

void tst_ComposedTaskSpecification::outcomeRule()
{
    QFETCH(QString, childStates);
    QFETCH(bool, userRequested);
    QFETCH(bool, cancelPropagated);
    QFETCH(int, expected);

    QStringList log;
    TestComposed parent(1, &log);
    const QList<ScriptedTask *> children = parent.addChildren(childStates.size());
    for (int i = 0; i < children.size(); ++i)
        children[i]->forceState(stateFromLetter(childStates.at(i)));
    if (userRequested)
        parent.userCanceled(); // idle: only sets the flag
    parent.setCancelPropagated(cancelPropagated);

    QCOMPARE(int(parent.getStateFromSubTasks()), expected);
}

void tst_ComposedTaskSpecification::withoutChildrenFinishesInsideExecute()
{
    QStringList log;
    TestComposed parent(3, &log, QStringLiteral("parent"), 0.3);
    QStringList events;
    connect(&parent, &TaskSpecification::updateProgress, this,
            [&events](qreal v) { events << QStringLiteral("progress %1").arg(v); });
    connect(&parent, &TaskSpecification::finished, this, [&events] { events << "finished"; });

    parent.execute();

    // With no children the parent reports its full share of 0.3 and finishes before execute()
    // returns.
    QCOMPARE(events, (QStringList{"progress 0.3", "finished"}));
    QCOMPARE(parent.state(), TaskSpecification::TaskFinished);
    spin();
    // The log line comes from a direct connection during execute(); spin() only shows that nothing
    // follows it.
    QCOMPARE(log, QStringList{"parent:finished"});
}

void tst_ComposedTaskSpecification::startsAreQueuedAndLimited()
{
    QStringList log;
    TestComposed parent(2, &log);
    const QList<ScriptedTask *> c = parent.addChildren(5);

    parent.execute();
    QCOMPARE(parent.state(), TaskSpecification::TaskRunning);
    QVERIFY2(log.isEmpty(), "no child may start inside executeSubTasks()");

    spin();
    // With a limit of 2 and five children, only the first two start.
    QCOMPARE(log, (QStringList{"1:start", "2:start"}));

    c[0]->end(ScriptedTask::Finish);
    // A child's end only queues the next start, which shows up after the next spin().
    QCOMPARE(log, (QStringList{"1:start", "2:start"}));
    spin();
    QCOMPARE(log, (QStringList{"1:start", "2:start", "3:start"}));

    c[2]->end(ScriptedTask::Finish);
    spin();
    c[1]->end(ScriptedTask::Finish);
    spin();
    // Children 4 and 5 are both running and end back to back in the same turn.
    c[3]->end(ScriptedTask::Finish);
    c[4]->end(ScriptedTask::Finish);
    QVERIFY2(!log.contains("parent:finished"), "the parent ends on a later turn than its last child");
    spin();
    QCOMPARE(log, (QStringList{"1:start", "2:start", "3:start", "4:start", "5:start",
                               "parent:finished"}));
    QCOMPARE(parent.state(), TaskSpecification::TaskFinished);
}

void tst_ComposedTaskSpecification::childNeverStartsInsideItsPredecessorsEnd()
{
    QStringList log;
    TestComposed parent(1, &log);
    const QList<ScriptedTask *> c = parent.addChildren(3);
    // Each child finishes inside its own execute(), so a start chained inside an end would show in
    // the log.
    for (ScriptedTask *child : c)
        child->endOnExecute = ScriptedTask::Finish;
    QStringList seenAtEnd;
    for (ScriptedTask *child : c) {
        connect(child, &TaskSpecification::finished, this,
                [&] { seenAtEnd << log.join(QLatin1Char(' ')); });
    }

    parent.execute();
    QVERIFY(log.isEmpty());
    spin();

    // Each finished slot sees the log up to its own start only: child 2 had not started when child
    // 1's end was emitted, and so on.
    QCOMPARE(seenAtEnd, (QStringList{"1:start", "1:start 2:start", "1:start 2:start 3:start"}));
    QCOMPARE(log.last(), QStringLiteral("parent:finished"));
}

void tst_ComposedTaskSpecification::failedChildEndsParentInsideItsCancelSignal()
{
    QStringList log;
    TestComposed parent(1, &log);
    const QList<ScriptedTask *> c = parent.addChildren(5);
    bool insideChildCancel = false;
    bool endedInside = false;
    // Records whether the parent's canceled was emitted while the child's end call was still on
    // the stack.
    connect(&parent, &TaskSpecification::canceled, this, [&] { endedInside = insideChildCancel; });
    QSignalSpy canceled(&parent, &TaskSpecification::canceled);

    parent.execute();
    spin();
    c[0]->end(ScriptedTask::Finish);
    spin();
    QCOMPARE(log, (QStringList{"1:start", "2:start"}));

    insideChildCancel = true;
    // Child 2 fails while children 3 to 5 have never started; they must stay idle, and the parent
    // must end at once rather than on a later turn.
    c[1]->end(ScriptedTask::ErrorCancel);
    insideChildCancel = false;

    QVERIFY(endedInside);
    QCOMPARE(parent.state(), TaskSpecification::TaskErrorCanceled);
    spin();
    // Still only one cancel after spinning, so no queued start ends the parent again.
    QCOMPARE(canceled.count(), 1);
    QCOMPARE(log, (QStringList{"1:start", "2:start", "parent:canceled"}));
    for (int i = 2; i < 5; ++i)
        QCOMPARE(c[i]->state(), TaskSpecification::TaskIdle);
}

void tst_ComposedTaskSpecification::cancelNoticeOncePerRun()
{
    QStringList log;
    TestComposed parent(3, &log);
    const QList<ScriptedTask *> c = parent.addChildren(3);
    QSignalSpy notices(&parent, &TaskSpecification::otherTaskCancelled);

    parent.execute();
    spin();
    // After two failures in a row the parent keeps running as long as child 3 does.
    c[0]->end(ScriptedTask::ErrorCancel);
    c[1]->end(ScriptedTask::ErrorCancel);
    QCOMPARE(parent.state(), TaskSpecification::TaskRunning);
    // The last running child decides when the parent ends: it ends as an error cancel because of
    // the earlier failures, although this child was user-canceled.
    c[2]->end(ScriptedTask::UserCancel);

    // otherTaskCancelled fires once and names the first failed child; children 2 and 3 log a
    // notice, child 1 does not.
    QCOMPARE(notices.count(), 1);
    QCOMPARE(notices.at(0).at(0).value<TaskSpecification *>(), c[0]);
    QCOMPARE(log, (QStringList{"1:start", "2:start", "3:start", "2:notice", "3:notice",
                               "parent:canceled"}));
    QCOMPARE(parent.state(), TaskSpecification::TaskErrorCanceled);
}

void tst_ComposedTaskSpecification::cancelNoticeReachesGrandchildren()
{
    QStringList log;
    TestComposed outer(2, &log, QStringLiteral("outer"));
    auto *inner = new TestComposed(1, &log, QStringLiteral("inner"));
    // Set by hand because TestComposed passes no parent to the base; outer deletes inner on
    // return.
    inner->setParent(&outer);
    const QList<ScriptedTask *> grandchildren = inner->addChildren(1, QStringLiteral("x"));
    // This grandchild ends itself when it gets a notice, carrying the cancel up through inner.
    grandchildren[0]->abortsOnNotice = true;
    outer.addSubTask(inner);
    auto *sibling = new ScriptedTask(QStringLiteral("s"), &log, &outer);
    outer.addSubTask(sibling);

    outer.execute();
    spin();
    // The inner task's own start is queued behind the outer task's second one.
    QCOMPARE(log, (QStringList{"s:start", "x1:start"}));

    // A failure beside inner: the notice travels through inner to x1, which aborts, so inner
    // cancels and then outer, all within this call.
    sibling->end(ScriptedTask::ErrorCancel);

    QCOMPARE(log, (QStringList{"s:start", "x1:start", "x1:notice", "inner:canceled",
                               "outer:canceled"}));
    QCOMPARE(outer.state(), TaskSpecification::TaskErrorCanceled);
}

void tst_ComposedTaskSpecification::userCancel_data()
{
    QTest::addColumn<bool>("stopsOnUserCancel");
    QTest::addColumn<bool>("abortsOnNotice");
    QTest::addColumn<QStringList>("expectedLog");
    QTest::addColumn<int>("expectedState");

    // Two of three children run when the user cancels.
    QTest::newRow("transfers: the notice beats the second request")
        << true << true
        << QStringList{"1:start", "2:start", "1:cancelrequest", "2:notice", "parent:canceled",
                       "2:cancelrequest", "3:cancelrequest"}
        << int(TaskSpecification::TaskErrorCanceled);
    // Child 2 ignores the notice but stops on its request, so the parent ends as a user cancel
    // before child 3's request.
    QTest::newRow("children that stop on request")
        << true << false
        << QStringList{"1:start", "2:start", "1:cancelrequest", "2:notice", "2:cancelrequest",
                       "parent:canceled", "3:cancelrequest"}
        << int(TaskSpecification::TaskUserCanceled);
    // No child stops, so the parent ends only when the test finishes the running children by hand.
    QTest::newRow("children that run on to their end")
        << false << false
        << QStringList{"1:start", "2:start", "1:cancelrequest", "2:cancelrequest",
                       "3:cancelrequest", "parent:canceled"}
        << int(TaskSpecification::TaskUserCanceled);
}

void tst_ComposedTaskSpecification::userCancel()
{
    QFETCH(bool, stopsOnUserCancel);
    QFETCH(bool, abortsOnNotice);
    QFETCH(QStringList, expectedLog);
    QFETCH(int, expectedState);

    QStringList log;
    TestComposed parent(2, &log);
    const QList<ScriptedTask *> c = parent.addChildren(3);
    for (ScriptedTask *child : c) {
        child->stopsOnUserCancel = stopsOnUserCancel;
        child->abortsOnNotice = abortsOnNotice;
    }
    QSignalSpy ends(&parent, &TaskSpecification::canceled);

    parent.execute();
    spin();
    parent.userCanceled();
    // Children still running are finished by hand; in the last row this is what ends the parent.
    for (ScriptedTask *child : c) {
        if (child->state() == TaskSpecification::TaskRunning)
            child->end(ScriptedTask::Finish);
    }
    spin();

    QCOMPARE(log, expectedLog);
    QCOMPARE(int(parent.state()), expectedState);
    QCOMPARE(ends.count(), 1);
    // Child 3 never started; it receives a request, as the expected logs show, and stays idle.
    QCOMPARE(c[2]->state(), TaskSpecification::TaskIdle);
}

void tst_ComposedTaskSpecification::noDoubleEndWhenQueuedStartArrivesLate_data()
{
    QTest::addColumn<int>("secondEnding");
    QTest::addColumn<int>("finishedCount");
    QTest::addColumn<int>("canceledCount");

    QTest::newRow("both finish before the starts arrive") << int(ScriptedTask::Finish) << 1 << 0;
    QTest::newRow("sibling fails before the start arrives") << int(ScriptedTask::ErrorCancel) << 0 << 1;
    QTest::newRow("sibling stops before the start arrives") << int(ScriptedTask::UserCancel) << 0 << 1;
}

void tst_ComposedTaskSpecification::noDoubleEndWhenQueuedStartArrivesLate()
{
    QFETCH(int, secondEnding);
    QFETCH(int, finishedCount);
    QFETCH(int, canceledCount);

    QStringList log;
    TestComposed parent(2, &log);
    const QList<ScriptedTask *> c = parent.addChildren(2);
    QSignalSpy finished(&parent, &TaskSpecification::finished);
    QSignalSpy canceled(&parent, &TaskSpecification::canceled);

    parent.execute();
    spin();
    c[0]->end(ScriptedTask::Finish); // posts a start that arrives after the sibling's end
    // The int from the row is cast back to the enum.
    c[1]->end(ScriptedTask::Ending(secondEnding));
    spin();

    // Exactly one end in total, of the kind decided by the sibling's ending.
    QCOMPARE(finished.count(), finishedCount);
    QCOMPARE(canceled.count(), canceledCount);
}

namespace {
// How the composed task comes to its end in endsAtMostOnce.
enum ComposedEnding {
    LastChildFinishes, // on a later turn, through the queued start request
    ChildFails,        // inside the child's cancel signal
    UserStopsChildren, // the request reaches a child that stops on it
    SubclassEndsEarly  // errorCancel() by the subclass while its start requests are queued
};
}

// Each way a composed task comes to its end, followed by each direct ending from the slot that
// receives its end signal or afterwards, with and without that slot deleting the task.
// Deferred deletes and queued start requests are delivered at the end of every row.
void tst_ComposedTaskSpecification::endsAtMostOnce_data()
{
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("second");
    QTest::addColumn<bool>("secondFromSlot");
    QTest::addColumn<bool>("deleteLaterInSlot");
    QTest::addColumn<QString>("expectedLog");

    // Four first endings, three second endings and the two flags give 48 rows; the expected log
    // depends only on the first ending.
    const struct {
        ComposedEnding ending;
        const char *name;
        const char *log;
    } firsts[] = {
        {LastChildFinishes, "last child finishes", "1:start parent:finished"},
        {ChildFails, "a child fails", "1:start parent:canceled"},
        {UserStopsChildren, "user cancel", "1:start 1:cancelrequest parent:canceled"},
        {SubclassEndsEarly, "subclass ends it early", "parent:canceled"},
    };
    const struct {
        ScriptedTask::Ending ending;
        const char *name;
    } seconds[] = {{ScriptedTask::Finish, "finish"},
                   {ScriptedTask::ErrorCancel, "error cancel"},
                   {ScriptedTask::UserCancel, "user cancel"}};
    for (const auto &first : firsts) {
        for (const auto &second : seconds) {
            for (bool fromSlot : {false, true}) {
                for (bool deleteLater : {false, true}) {
                    QTest::addRow("%s, then %s%s%s", first.name, second.name, fromSlot ? " from the slot" : "",
                                  deleteLater ? ", deleteLater" : "")
                        << int(first.ending) << int(second.ending) << fromSlot << deleteLater
                        << QString::fromLatin1(first.log);
                }
            }
        }
    }
}

void tst_ComposedTaskSpecification::endsAtMostOnce()
{
    QFETCH(int, first);
    QFETCH(int, second);
    QFETCH(bool, secondFromSlot);
    QFETCH(bool, deleteLaterInSlot);
    QFETCH(QString, expectedLog);

    QStringList log;
    // On the heap, so that deleteLater() in the slot can really delete it.
    auto *parent = new TestComposed(1, &log);
    const QPointer<TestComposed> alive(parent);
    // Deleted on every way out, a failed comparison included, so that only real leaks fail the leak check.
    const auto release = qScopeGuard([&alive] { delete alive.data(); });
    ScriptedTask *child = parent->addChildren(1).first();
    // Needed when the first ending is a user cancel, where the request must end the child.
    child->stopsOnUserCancel = true;
    QSignalSpy destroyed(parent, &QObject::destroyed);
    QSignalSpy finished(parent, &TaskSpecification::finished);
    QSignalSpy canceled(parent, &TaskSpecification::canceled);
    int ends = 0;
    // The second ending, called on a parent that has already ended; it must emit nothing more.
    const auto endAgain = [&] {
        switch (second) {
        case ScriptedTask::Finish: parent->finish(); break;
        case ScriptedTask::ErrorCancel: parent->errorCancel(); break;
        default: parent->userCancel(); break;
        }
    };
    // Counts ends and, depending on the row, deletes the task later or ends it again from within
    // the end signal.
    const auto onEnd = [&] {
        ++ends;
        if (deleteLaterInSlot)
            parent->deleteLater();
        if (secondFromSlot)
            endAgain();
    };
    connect(parent, &TaskSpecification::finished, this, onEnd);
    connect(parent, &TaskSpecification::canceled, this, onEnd);

    // Only the queued start requests, not the deferred deletes: the task must still be
    // there for the second ending.
    const auto deliverStarts = [&] { QCoreApplication::sendPostedEvents(parent, QEvent::MetaCall); };

    parent->execute();
    if (first == SubclassEndsEarly) {
        // errorCancel() comes before any start is delivered; the queued starts delivered
        // afterwards must start nothing, so the log holds only the parent's end.
        parent->errorCancel();
    } else {
        deliverStarts();
        switch (first) {
        case LastChildFinishes:
            child->end(ScriptedTask::Finish);
            deliverStarts();
            break;
        case ChildFails:
            child->end(ScriptedTask::ErrorCancel);
            break;
        default:
            parent->userCanceled();
            break;
        }
    }
    QCOMPARE(ends, 1);
    // Stays 0 when the subclass ends the task itself, because the base never reaches
    // subtasksDone() then.
    QCOMPARE(parent->outcomes, first == SubclassEndsEarly ? 0 : 1);
    if (!secondFromSlot)
        endAgain();
    // Starts still queued, for example those posted around the second ending, must neither start
    // nor end anything.
    deliverStarts();
    QCOMPARE(parent->outcomes, first == SubclassEndsEarly ? 0 : 1);
    QCOMPARE(log.join(QLatin1Char(' ')), expectedLog);
    QCOMPARE(finished.count() + canceled.count(), 1);

    spin();
    QCOMPARE(ends, 1);
    QCOMPARE(destroyed.count(), deleteLaterInSlot ? 1 : 0);
}

void tst_ComposedTaskSpecification::limitBelowOne_data()
{
    QTest::addColumn<int>("limit");
    QTest::addColumn<int>("children");
    QTest::addColumn<int>("expectedState");

    QTest::newRow("zero with children") << 0 << 2 << int(TaskSpecification::TaskErrorCanceled);
    QTest::newRow("negative with children") << -1 << 2 << int(TaskSpecification::TaskErrorCanceled);
    QTest::newRow("zero without children") << 0 << 0 << int(TaskSpecification::TaskFinished);
}

void tst_ComposedTaskSpecification::limitBelowOne()
{
    QFETCH(int, limit);
    QFETCH(int, children);
    QFETCH(int, expectedState);

    QStringList log;
    // The constructor is expected to warn about a limit that starts no child, so the expectation
    // is set before it.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("starts no child"));
    TestComposed parent(limit, &log);
    parent.addChildren(children);
    QSignalSpy finished(&parent, &TaskSpecification::finished);
    QSignalSpy canceled(&parent, &TaskSpecification::canceled);

    parent.execute(); // must end right here, never hang

    QCOMPARE(int(parent.state()), expectedState);
    spin();
    QCOMPARE(finished.count() + canceled.count(), 1);
    // No child was started in any row.
    QVERIFY(!log.join(' ').contains(":start"));
}

void tst_ComposedTaskSpecification::progressSums()
{
    QStringList log;
    TestComposed parent(3, &log, QStringLiteral("parent"), 0.5);
    QSignalSpy progress(&parent, &TaskSpecification::updateProgress);
    auto *a = new ScriptedTask("a", &log, &parent, 0.2);
    a->setProgress(1.0); // already advanced when added: counted at once
    parent.addSubTask(a);
    // Child a is complete with share 0.2, in a parent with share 0.5: 1.0 × 0.2 × 0.5 = 0.1.
    QCOMPARE(progress.last().at(0).toDouble(), 0.1);
    auto *b = new ScriptedTask("b", &log, &parent, 0.3);
    auto *c = new ScriptedTask("c", &log, &parent, 0.5);
    parent.addSubTask(b);
    parent.addSubTask(c);
    // One signal for each addSubTask, including children that have made no progress.
    QCOMPARE(progress.count(), 3);

    parent.execute();
    spin();
    b->setProgress(0.5);
    // Child a counts 0.2, and b at half of 0.3 counts 0.15; scaled by the parent's 0.5, the sum is
    // 0.175.
    QCOMPARE(progress.last().at(0).toDouble(), (0.2 + 0.15) * 0.5);
    c->end(ScriptedTask::Finish);
    // A finished child counts its whole share: (0.2 + 0.15 + 0.5) × 0.5 = 0.425.
    QCOMPARE(progress.last().at(0).toDouble(), (0.2 + 0.15 + 0.5) * 0.5);
    b->end(ScriptedTask::ErrorCancel); // a failure does not take progress back
    QCOMPARE(parent.progress(), (0.2 + 0.15 + 0.5) * 0.5);
}

void tst_ComposedTaskSpecification::timeTickSums()
{
    QStringList log;
    TestComposed parent(1, &log);
    const QList<ScriptedTask *> c = parent.addChildren(3);
    c[0]->tickDone = 100;
    c[0]->tickTotal = 1000;
    c[0]->tickSpeed = 10;
    c[0]->tickDownloading = true;
    c[1]->tickDone = 50; // size not known yet: only its speed counts
    c[1]->tickSpeed = 500;
    c[2]->tickDone = 7;
    c[2]->tickTotal = 70;

    quint64 done = 0, total = 0, speed = 0;
    bool downloading = false;
    // done and total come only from children of known size (100 + 7, 1000 + 70), speed from all of
    // them (10 + 500), and downloading is true if any child downloads.
    parent.timeTick(done, total, speed, downloading);
    QCOMPARE(done, quint64(107));
    QCOMPARE(total, quint64(1070));
    QCOMPARE(speed, quint64(510));
    QVERIFY(downloading);

    // The out-values are added to; only the flag starts over.
    c[0]->tickDownloading = false;
    done = 1;
    total = 2;
    speed = 3;
    downloading = true;
    parent.timeTick(done, total, speed, downloading);
    // The starting values are kept and added to: 1 + 107, 2 + 1070 and 3 + 510, while the flag
    // becomes false because no child downloads now.
    QCOMPARE(done, quint64(108));
    QCOMPARE(total, quint64(1072));
    QCOMPARE(speed, quint64(513));
    QVERIFY(!downloading);
}

void tst_ComposedTaskSpecification::forwardsMessagesAndErrors()
{
    QStringList log;
    TestComposed outer(1, &log, QStringLiteral("outer"));
    auto *inner = new TestComposed(1, &log, QStringLiteral("inner"));
    inner->setParent(&outer);
    const QList<ScriptedTask *> leaf = inner->addChildren(1);
    outer.addSubTask(inner);
    QSignalSpy messages(&outer, &TaskSpecification::message);
    QSignalSpy errors(&outer, &TaskSpecification::error);

    // Emitted on a leaf two levels down; outer must relay each signal exactly once through inner.
    emit leaf[0]->message(QStringLiteral("line"));
    emit leaf[0]->error(QStringLiteral("attention"));

    QCOMPARE(messages.count(), 1);
    QCOMPARE(messages.at(0).at(0).toString(), QStringLiteral("line"));
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).toString(), QStringLiteral("attention"));
}

void tst_ComposedTaskSpecification::retryInPlace()
{
    QStringList log;
    TestComposed parent(1, &log);
    const QList<ScriptedTask *> old = parent.addChildren(2);
    QSignalSpy finished(&parent, &TaskSpecification::finished);
    QSignalSpy progress(&parent, &TaskSpecification::updateProgress);
    QSignalSpy oldDestroyed(old[1], &QObject::destroyed);

    parent.execute();
    spin();
    old[0]->end(ScriptedTask::Finish);
    spin();
    QVERIFY(parent.progress() > 0.0);

    progress.clear();
    // Drops both old children and starts two new ones; the first progress report goes back to 0.
    const QList<ScriptedTask *> fresh = parent.retryInPlace(2);
    QCOMPARE(progress.first().at(0).toDouble(), 0.0);
    QCOMPARE(parent.state(), TaskSpecification::TaskRunning);

    old[1]->end(ScriptedTask::ErrorCancel); // disconnected: no longer reaches the parent
    QCOMPARE(parent.state(), TaskSpecification::TaskRunning);
    spin();
    // The dropped child that was still running is deleted on a later turn.
    QCOMPARE(oldDestroyed.count(), 1);

    fresh[0]->end(ScriptedTask::Finish);
    spin();
    fresh[1]->end(ScriptedTask::Finish);
    spin();
    // The old starts stay in the log, and the parent finishes once, on the new children's ends,
    // with progress back at 1.0.
    QCOMPARE(log, (QStringList{"1:start", "2:start", "r1:start", "r2:start", "parent:finished"}));
    QCOMPARE(finished.count(), 1);
    QCOMPARE(parent.progress(), 1.0);
}

void tst_ComposedTaskSpecification::resetRerunsTheSameChildren()
{
    QStringList log;
    TestComposed parent(1, &log);
    const QList<ScriptedTask *> c = parent.addChildren(2);
    parent.execute();
    spin();
    c[0]->end(ScriptedTask::ErrorCancel);
    // Child 2 never started; the parent ends as an error cancel inside child 1's failure.
    QCOMPARE(parent.state(), TaskSpecification::TaskErrorCanceled);

    // Returns the parent and its children to idle and progress to 0, keeping the same child
    // objects for the next run.
    parent.reset();
    QCOMPARE(parent.state(), TaskSpecification::TaskIdle);
    QCOMPARE(c[0]->state(), TaskSpecification::TaskIdle);
    QCOMPARE(parent.progress(), 0.0);

    log.clear();
    parent.execute();
    spin();
    c[0]->end(ScriptedTask::Finish);
    spin();
    c[1]->end(ScriptedTask::Finish);
    spin();
    // The same children run again in order, and the parent finishes once.
    QCOMPARE(log, (QStringList{"1:start", "2:start", "parent:finished"}));
}

CORVANE_TEST_GUILESS_MAIN(tst_ComposedTaskSpecification)
#include "tst_composedtaskspecification.moc"
