#ifndef TESTMAIN_H
#define TESTMAIN_H

#include <QtTest>

// Every test executable starts through these in place of QTEST_MAIN and
// QTEST_GUILESS_MAIN: a Qt warning printed while the tests run fails the test
// function that printed it. A test that provokes a warning on purpose declares it
// first, as QtTest has it:
//
//     QTest::ignoreMessage(QtWarningMsg, "ComposedTaskSpecification: limit 0 starts no child");
//     QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^run did not end"));
//
// A declared warning that never comes fails the test as well. The offscreen platform's
// "This plugin does not support ..." notices are let through.
#define CORVANE_TEST_MAIN_WRAPPER(TestObject, ...) \
    int main(int argc, char *argv[]) \
    { \
        QT_PREPEND_NAMESPACE(QTest::Internal::callInitMain)<TestObject>(); \
        __VA_ARGS__ \
        TestObject tc; \
        QTEST_SET_MAIN_SOURCE_PATH \
        return runTestsFailingOnWarnings(&tc, argc, argv); \
    }

#define CORVANE_TEST_MAIN(TestObject) CORVANE_TEST_MAIN_WRAPPER(TestObject, QTEST_MAIN_SETUP())
#define CORVANE_TEST_GUILESS_MAIN(TestObject) \
    CORVANE_TEST_MAIN_WRAPPER(TestObject, QTEST_QAPP_SETUP(QCoreApplication))

// QTest::qExec with every undeclared warning turned into a failure of the running test.
int runTestsFailingOnWarnings(QObject *testObject, int argc, char **argv);

#endif
