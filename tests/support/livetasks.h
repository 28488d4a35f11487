#ifndef LIVETASKS_H
#define LIVETASKS_H

#include <QString>

// A leak check for test rows, on TaskSpecification::liveCount(): begin() in init()
// notes how many task objects exist, settled() in cleanup() delivers deferred deletes
// until that many are left again and says whether they are.
//
//     void init() { m_liveTasks.begin(); }
//     void cleanup() { QVERIFY2(m_liveTasks.settled(), qPrintable(m_liveTasks.report())); }
//
// Everything the row made must be gone (or handed to deleteLater()) by then: fixtures
// that own tasks are released in cleanup() before the check.
class LiveTasks
{
public:
    void begin();
    // Waits at most timeoutMs for the deletes to arrive.
    bool settled(int timeoutMs = 5000);
    // "N task objects still alive, M before the row".
    QString report() const;

private:
    int m_before = 0;
    int m_after = 0;
};

#endif
