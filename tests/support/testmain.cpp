#include "testmain.h"

#include <QMutex>
#include <QRegularExpression>
#include <QTemporaryDir>

namespace {

QtMessageHandler testLibHandler = nullptr;

void failOnEveryWarning(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    // Messages may come from the thread pool; the test library's lists are not guarded.
    static QMutex mutex;
    const QMutexLocker locker(&mutex);
    // Registered just before the test library sees the message: it still swallows a warning
    // the test declared with ignoreMessage, and fails the test for any other.
    // The offscreen platform the widget tests run on lacks some window features (raise,
    // size hints) and says so on every use: that is the test bench, not the program.
    if (type == QtWarningMsg && !text.startsWith(QLatin1String("This plugin does not support ")))
        QTest::failOnWarning(QRegularExpression(QStringLiteral("\\A") + QRegularExpression::escape(text)
                                                + QStringLiteral("\\z")));
    testLibHandler(type, context, text);
}

} // namespace

int runTestsFailingOnWarnings(QObject *testObject, int argc, char **argv)
{
    // The updater keeps its log in the user's state directory; a test's log goes
    // to a directory of its own that ends with it, never to the real one.
    QTemporaryDir stateHome;
    if (!stateHome.isValid())
        qFatal("no temporary directory for XDG_STATE_HOME");
    qputenv("XDG_STATE_HOME", QFile::encodeName(stateHome.path()));
    QTest::qInit(testObject, argc, argv);
    // The test library installs its own handler when it starts logging; this one goes on top.
    testLibHandler = qInstallMessageHandler(failOnEveryWarning);
    const int result = QTest::qRun();
    qInstallMessageHandler(testLibHandler);
    QTest::qCleanup();
    return result;
}
