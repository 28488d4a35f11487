/*
 * Tests the update client's main window through real widgets, real message boxes, a local HTTP
 * server and a local UDP socket, driving the window mostly by emitting the signals of its
 * UpdateEngine child and of the Configuration. Each test builds one window with makeWindow inside
 * fresh TestDirs. A 10 ms timer runs watchBoxes, which snapshots every newly visible QMessageBox
 * into m_boxes and, unless a test clears m_autoAnswer, answers it. Tests that expect the program
 * to end call runEventLoop and compare its exit status. cleanup stops the watcher and then
 * destroys the window, any leftover boxes, the configuration and the directories, in that order.
 */
#include "banner.h"
#include "changelogviewer.h"
#include "configuration.h"
#include "fakehttpserver.h"
#include "mainwindow.h"
#include "newsbanner.h"
#include "singleinstancechecker.h"
#include "taskspecification.h"
#include "testdirs.h"
#include "testmain.h"
#include "updatelog.h"
#include "translationloader.h"
#include "updateengine.h"
#include "urlclicklabel.h"

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSettings>
#include <QTextEdit>
#include <QTranslator>
#include <QUdpSocket>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <memory>

using Behaviour = FakeHttpServer::Behaviour;
// Registers QList<int> as a metatype so that stackedBoxes_data can add it as a data column and
// stackedBoxes can fetch it with QFETCH.
Q_DECLARE_METATYPE(QList<int>)

namespace {
// Each value names one way the user answers the abort question in closeDuringRun; the rows store
// these values as int and the switch there reads them back.
enum CloseAnswer { AnswerNo, AnswerEnter, AnswerYes, AnswerYesAfterEnd };

// Snapshot of a box, taken by watchBoxes when the box is first seen, so tests can still check its
// details after the box has been answered, hidden or deleted.
struct ShownBox
{
    QMessageBox::Icon icon;
    QWidget *parent;
    QString title;
    QString text;
    QMessageBox::StandardButton defaultButton;
};

// The visible message boxes, newest last.
QList<QMessageBox *> visibleBoxes()
{
    // Scans the application's top-level widgets on each call, so a box only counts while it is a
    // visible top-level QMessageBox; hidden or deleted boxes drop out at once.
    QList<QMessageBox *> boxes;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *box = qobject_cast<QMessageBox *>(widget); box && box->isVisible())
            boxes.append(box);
    }
    return boxes;
}

QString plain(QString buttonText)
{
    // Removes every ampersand, so mnemonic markers in translated button texts don't affect
    // comparisons; a literal "&&" loses both characters too.
    return buttonText.remove(QLatin1Char('&'));
}

QByteArray pngPicture(int width, int height)
{
    // Builds an image of the requested size filled with one colour and encodes it as PNG into an
    // in-memory buffer, giving valid picture bytes without any file. The banner tests use 468 ×
    // 60, the size the banner label is expected to have.
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// A client start script that leaves a marker file beside itself.
QString writeClientScript(const TestDirs &dirs)
{
    // The script name and the marker name are fixed files in the application directory of the
    // given TestDirs; the caller gets back only the marker path, and it waits for that file to
    // appear as proof that the script ran.
    const QString script = dirs.appFile("cv3client_runscript.sh");
    const QString marker = dirs.appFile("client-started");
    // The marker path goes through QFile::encodeName and sits in double quotes, so the shell gets
    // the path in local encoding even if it contains spaces.
    TestDirs::writeFile(script, "#!/bin/sh\necho started > \"" + QFile::encodeName(marker) + "\"\n");
    // Adds the owner execute bit to the existing permissions; without it the script could not be
    // run directly.
    QFile::setPermissions(script, QFile::permissions(script) | QFile::ExeOwner);
    return marker;
}

void writeMirrors(const TestDirs &dirs, const QString &url)
{
    // Writes an INI file with a one-entry array "mirrors" whose only entry names mirror "m", and
    // the key "m/url" holding the given base URL. Every test that needs the window to reach a
    // mirror calls this before makeWindow.
    QSettings settings(dirs.appFile("mirrors.ini"), QSettings::IniFormat);
    settings.beginWriteArray("mirrors", 1);
    settings.setArrayIndex(0);
    settings.setValue("mirror", "m");
    settings.endArray();
    settings.setValue("m/url", url);
}
}

// Qt Test class; each private slot below is one test, and the *_data slots provide the rows for
// the test of the same name.
class tst_MainWindow : public QObject
{
    Q_OBJECT

    // The real boxes are watched: each is recorded when it appears and, while
    // m_autoAnswer holds, answered from m_answers (OK when that is empty).
    QList<ShownBox> m_boxes;
    // Answers taken from the front, one per box, while m_autoAnswer holds; init empties the list
    // before every test.
    QList<QMessageBox::StandardButton> m_answers;
    // Set to false by tests that inspect or click boxes themselves; watchBoxes still records those
    // boxes but leaves them open.
    bool m_autoAnswer = true;
    // Polls every 10 ms once started by init; it is stopped first in cleanup so no box gets
    // answered during teardown.
    QTimer m_boxWatch;
    // Stands in for the banner service: the window's banner query comes here.
    QUdpSocket m_bannerService;
    // Bytes sent back for each datagram the banner socket receives; when empty, nothing is sent
    // back, so in most tests the window's banner query goes unanswered.
    QByteArray m_bannerReply;

    // Declared in the order they are built (directories, configuration, window); cleanup resets
    // them in reverse.
    std::unique_ptr<TestDirs> m_dirs;
    std::unique_ptr<Configuration> m_config;
    std::unique_ptr<MainWindow> m_window;

    MainWindow *makeWindow(int noUser = 0)
    {
        m_config.reset(new Configuration(m_dirs->installation()));
        m_config->m_updateServer.host = QStringLiteral("127.0.0.1");
        m_config->m_updateServer.bannerPort = m_bannerService.localPort();
        m_config->m_clientType = "client_linux_x86";
        m_config->m_clientVersion = 812;
        m_config->m_noUser = noUser;
        m_window.reset(new MainWindow(*m_config));
        return m_window.get();
    }
    // Looks up the window's UpdateEngine child; most tests emit its signals directly to act as if
    // a run had progressed.
    UpdateEngine *engine() { return m_window->findChild<UpdateEngine *>(); }
    template <typename T> T *widget(const char *name)
    {
        // A missing widget name stops the whole test run through qFatal, not just the current
        // test.
        T *w = m_window->findChild<T *>(name);
        if (!w)
            qFatal("no widget %s", name);
        return w;
    }
    QPushButton *startButton() { return widget<QPushButton>("startButton"); }
    QString log() { return widget<QTextEdit>("outputTextEdit")->toPlainText(); }

    void watchBoxes()
    {
        // A box stays visible across many 10 ms ticks, so the dynamic property "recorded" makes
        // sure each box enters m_boxes once.
        for (QMessageBox *box : visibleBoxes()) {
            if (box->property("recorded").toBool())
                continue;
            box->setProperty("recorded", true);
            const QMessageBox::StandardButton defaultButton =
                box->defaultButton() ? box->standardButton(box->defaultButton()) : QMessageBox::NoButton;
            m_boxes.append({box->icon(), box->parentWidget(), box->windowTitle(), box->text(), defaultButton});
            if (!m_autoAnswer)
                continue;
            // With no queued answer the box gets Ok. If the box lacks the chosen button, button()
            // returns null and reject() closes the box instead, so an unexpected box never stays
            // open and blocks the test.
            const QMessageBox::StandardButton answer = m_answers.isEmpty() ? QMessageBox::Ok : m_answers.takeFirst();
            if (QAbstractButton *button = box->button(answer))
                button->click();
            else
                box->reject();
        }
    }

    // Runs the application's event loop as the program does; a limit ends it if the window never does.
    int runEventLoop(int limitMs = 15000)
    {
        // The single-shot limit ends exec with status 99 after limitMs, so a window that never
        // quits fails the status comparison instead of hanging the suite. QCoreApplication::exit
        // only works while exec runs, which is why tests trigger their actions through zero-delay
        // timers placed before this call.
        QTimer limit;
        limit.setSingleShot(true);
        connect(&limit, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        limit.start(limitMs);
        return QCoreApplication::exec();
    }

private slots:
    void initTestCase()
    {
        // Port 0 makes the system choose a free port; makeWindow reads it back through
        // localPort().
        QVERIFY(m_bannerService.bind(QHostAddress::LocalHost, 0));
        connect(&m_bannerService, &QUdpSocket::readyRead, this, [this] {
            while (m_bannerService.hasPendingDatagrams()) {
                QHostAddress from;
                quint16 port = 0;
                // Requests are read into a 16-byte buffer; QUdpSocket drops the rest of a longer
                // datagram. Only the sender's address and port matter here, so the reply goes back
                // to wherever the query came from.
                QByteArray request(16, '\0');
                m_bannerService.readDatagram(request.data(), request.size(), &from, &port);
                if (!m_bannerReply.isEmpty())
                    m_bannerService.writeDatagram(m_bannerReply, from, port);
            }
        });
        // 10 ms keeps the delay between a box appearing and being recorded or answered short;
        // QTRY_ macros in the tests then wait for m_boxes to fill.
        m_boxWatch.setInterval(10);
        connect(&m_boxWatch, &QTimer::timeout, this, &tst_MainWindow::watchBoxes);
    }

    void init()
    {
        m_boxes.clear();
        m_answers.clear();
        m_autoAnswer = true;
        m_bannerReply.clear();
        // Every test gets new directories, so no mirrors.ini, script or marker file carries over
        // between tests.
        m_dirs.reset(new TestDirs);
        m_boxWatch.start();
    }
    void cleanup()
    {
        m_boxWatch.stop();
        // The change-log dialog is reached through a static pointer; it is deleted before the
        // window it may be parented to. Deleting a null pointer does nothing.
        delete ChangeLogViewer::m_instance;
        m_window.reset();
        // Boxes without parent outlive the window.
        qDeleteAll(visibleBoxes());
        m_config.reset();
        m_dirs.reset();
    }

    void formAtStart()
    {
        MainWindow *window = makeWindow();
        QCOMPARE(window->objectName(), QString("MainWindow"));
        QCOMPARE(window->windowTitle(), QString("Corvane 3 Client Update"));
        QCOMPARE(startButton()->text(), QString("Start Update"));
        // The start button is expected to be the window's default button, so Enter starts an
        // update.
        QVERIFY(startButton()->isDefault());
        QCOMPARE(widget<QPushButton>("changelogButton")->text(), QString("View Changes"));
        QVERIFY(widget<QPushButton>("detailsButton")->isCheckable());
        // A maximum of 1000 gives the progress bar tenths of a percent; progressBar checks the
        // mapping of fractions onto this range.
        QCOMPARE(widget<QProgressBar>("totalProgressBar")->maximum(), 1000);
        QCOMPARE(widget<UrlClickLabel>("corvaneLabel")->url(), MainWindow::homePageUrl());
        QCOMPARE(widget<UrlClickLabel>("corvaneLabel")->size(), QSize(48, 48));
        QVERIFY(!widget<UrlClickLabel>("corvaneLabel")->pixmap().isNull());
        QCOMPARE(widget<UrlClickLabel>("banner")->size(), QSize(468, 60));
        QVERIFY(widget<NewsBanner>("newsBanner"));
        window->show();
        // Visibility checks only mean something once the window is actually shown on screen.
        QVERIFY(QTest::qWaitForWindowExposed(window));
        // Log and download figures are hidden until asked for or until bytes move.
        QVERIFY(!widget<QTextEdit>("outputTextEdit")->isVisible());
        // These four labels hold the download figures; downloadFigures shows they appear only
        // while a download reports progress.
        for (const char *name : {"downloadSpeedLabel", "totalSizeLabel", "label_6", "totalTotalSizeLabel"})
            QVERIFY2(!widget<QLabel>(name)->isVisible(), name);
        // The window cannot be resized.
        QCOMPARE(window->minimumSize(), window->maximumSize());
    }

    void versionText_data()
    {
        QTest::addColumn<QString>("label");
        QTest::addColumn<int>("channel");
        QTest::addColumn<QString>("expected");
        // With a version label the text starts with a bold "Update to Corvane <label>" block;
        // without one only the channel block remains.
        QTest::newRow("label 3.0.5 on Beta")
            << "3.0.5" << int(Beta)
            << "<div style=\"font-weight:bold;font-size:14px\">Update to Corvane 3.0.5</div>"
               "<div style=\"margin-top:8px\">You are currently on <strong>Beta channel</strong>.</div>";
        QTest::newRow("no label, Stable")
            << "" << int(Stable)
            << "<div style=\"margin-top:8px\">You are currently on <strong>Stable channel</strong>.</div>";
        QTest::newRow("no label, Alpha")
            << "" << int(Alpha)
            << "<div style=\"margin-top:8px\">You are currently on <strong>Alpha channel</strong>.</div>";
    }
    void versionText()
    {
        QFETCH(QString, label);
        QFETCH(int, channel);
        QFETCH(QString, expected);
        MainWindow *window = makeWindow();
        m_config->m_versionLabel = label;
        // The channel travels through the data row as an int and is cast back to UpdateChannel
        // here.
        m_config->m_channel = UpdateChannel(channel);
        // Configuration fields are changed after the window is built, so setUIToConfigSpecs must
        // run before the labels reflect them.
        window->setUIToConfigSpecs();
        QCOMPARE(widget<QLabel>("versionLabel")->text(), expected);
        QVERIFY(startButton()->isEnabled());
    }

    void unattendedDisablesStartButton()
    {
        // A non-zero m_noUser marks an unattended run; the test expects no start button for the
        // user to press.
        MainWindow *window = makeWindow(1);
        window->setUIToConfigSpecs();
        QVERIFY(!startButton()->isEnabled());
    }

    void progressBar_data()
    {
        QTest::addColumn<qreal>("fraction");
        QTest::addColumn<int>("value");
        // The rows show the fraction is scaled by 1000 and cut off, not rounded: 0.4567 gives 456,
        // 0.9999 gives 999 (999.9 cut off), and 0.0005 gives 0.
        QTest::newRow("0.4567") << qreal(0.4567) << 456;
        QTest::newRow("1.0") << qreal(1.0) << 1000;
        QTest::newRow("0.0005") << qreal(0.0005) << 0;
        QTest::newRow("0.9999") << qreal(0.9999) << 999;
    }
    void progressBar()
    {
        QFETCH(qreal, fraction);
        QFETCH(int, value);
        makeWindow();
        emit engine()->updateProgress(fraction);
        QCOMPARE(widget<QProgressBar>("totalProgressBar")->value(), value);
    }

    void downloadFigures_data()
    {
        QTest::addColumn<quint64>("done");
        QTest::addColumn<quint64>("total");
        QTest::addColumn<quint64>("speed");
        QTest::addColumn<QString>("doneText");
        QTest::addColumn<QString>("totalText");
        QTest::addColumn<QString>("speedText");
        QTest::addColumn<int>("maxSpeed");
        // Sizes and speeds are expected in units of 1000 bytes, cut off: 123456 bytes read "123
        // KB", 999 bytes read "0 KB", 1000 reads "1 KB". The 5 000 000 000 row only fits in 64
        // bits, so sizes must not pass through a 32-bit type.
        QTest::newRow("123456 of 999999 at 52000") << quint64(123456) << quint64(999999) << quint64(52000)
                                                   << "123 KB" << "999 KB" << "52 KB/s" << 0;
        QTest::newRow("999 bytes are 0 KB") << quint64(999) << quint64(1000) << quint64(999) << "0 KB" << "1 KB"
                                            << "0 KB/s" << 0;
        QTest::newRow("beyond 4 GiB") << quint64(5000000000ULL) << quint64(9000000000ULL) << quint64(0)
                                      << "5000000 KB" << "9000000 KB" << "0 KB/s" << 0;
        // With m_maxSpeed 5000 the speed text gains "limited to 5000 KB/s"; 4999000 bytes/s reads
        // "4999 KB/s".
        QTest::newRow("with a limit") << quint64(2000) << quint64(9000) << quint64(4999000) << "2 KB" << "9 KB"
                                      << "4999 KB/s limited to 5000 KB/s" << 5000;
    }
    void downloadFigures()
    {
        QFETCH(quint64, done);
        QFETCH(quint64, total);
        QFETCH(quint64, speed);
        QFETCH(QString, doneText);
        QFETCH(QString, totalText);
        QFETCH(QString, speedText);
        QFETCH(int, maxSpeed);
        MainWindow *window = makeWindow();
        m_config->m_maxSpeed = maxSpeed;
        // isVisible is only true for a child of a shown window, so the window is shown and exposed
        // before the labels are checked.
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        const QStringList names{"downloadSpeedLabel", "totalSizeLabel", "label_6", "totalTotalSizeLabel"};

        emit engine()->downloadProgress(done, total, speed, true);
        for (const QString &name : names)
            QVERIFY2(widget<QLabel>(qPrintable(name))->isVisible(), qPrintable(name));
        QCOMPARE(widget<QLabel>("totalSizeLabel")->text(), doneText);
        QCOMPARE(widget<QLabel>("totalTotalSizeLabel")->text(), totalText);
        QCOMPARE(widget<QLabel>("downloadSpeedLabel")->text(), speedText);

        // Hidden again, and the figures stay as they were.
        emit engine()->downloadProgress(1, 2, 3, false);
        for (const QString &name : names)
            QVERIFY2(!widget<QLabel>(qPrintable(name))->isVisible(), qPrintable(name));
        QCOMPARE(widget<QLabel>("totalSizeLabel")->text(), doneText);
    }

    void errorGoesToLogAndBox()
    {
        MainWindow *window = makeWindow();
        emit engine()->message("first line");
        emit engine()->error("file x on mirror y is larger than expected");
        // Plain messages and errors are expected to share the one detail log, one line each, in
        // the order they were emitted.
        QCOMPARE(log(), QString("first line\nfile x on mirror y is larger than expected"));
        // QTRY_ waits for the 10 ms box watcher to see the box that the error caused.
        QTRY_COMPARE(m_boxes.size(), 1);
        QCOMPARE(m_boxes.at(0).icon, QMessageBox::Critical);
        QCOMPARE(m_boxes.at(0).parent, window);
        QCOMPARE(m_boxes.at(0).title, QString("Error"));
        QCOMPARE(m_boxes.at(0).text, QString("file x on mirror y is larger than expected"));
    }

    void fatalErrorEndsEventLoop_data()
    {
        QTest::addColumn<bool>("fromEngine");
        QTest::addColumn<int>("status");
        // An engine fatal error is expected to end the program with status 2 and a box parented to
        // the window; a configuration fatal error, status 1 and a box without parent.
        QTest::newRow("engine: status 2, box on the window") << true << 2;
        QTest::newRow("configuration: status 1, box without parent") << false << 1;
    }
    void fatalErrorEndsEventLoop()
    {
        QFETCH(bool, fromEngine);
        QFETCH(int, status);
        MainWindow *window = makeWindow();
        window->show();
        // The signal is sent from a zero-delay timer so it fires only after runEventLoop has
        // started exec; the program's exit needs a running event loop to have any effect.
        QTimer::singleShot(0, this, [&] {
            if (fromEngine)
                emit engine()->fatalError("no way");
            else
                emit m_config->fatalError("Invalid version nr (x)");
        });
        QCOMPARE(runEventLoop(), status);
        QCOMPARE(m_boxes.size(), 1);
        QCOMPARE(m_boxes.at(0).icon, QMessageBox::Critical);
        QCOMPARE(m_boxes.at(0).title, QString("Error"));
        QCOMPARE(m_boxes.at(0).parent, fromEngine ? static_cast<QWidget *>(window) : nullptr);
    }

    // A run that cannot be prepared leaves the button as it was.
    void refusedStartLeavesButton()
    {
        makeWindow();
        // No mirrors.ini has been written, so starting a run is expected to fail with the box
        // below while the engine never gets busy.
        m_config->m_channel = Stable;
        startButton()->click();
        QTRY_COMPARE(m_boxes.size(), 1);
        QCOMPARE(m_boxes.at(0).text, QString("mirrors.ini is missing, cannot proceed."));
        QVERIFY(startButton()->isEnabled());
        QCOMPARE(startButton()->text(), QString("Start Update"));
        QVERIFY(!engine()->busy());
    }

    void finishedInteractiveOffersClient()
    {
        MainWindow *window = makeWindow();
        window->setUIToConfigSpecs();
        window->show();
        QVERIFY(QTest::qWaitForWindowActive(window));
        // The button is disabled first, so the check below shows that updateFinished enables it
        // again.
        startButton()->setEnabled(false);
        emit engine()->updateFinished();
        QCOMPARE(startButton()->text(), QString("Start Corvane"));
        QVERIFY(startButton()->isEnabled());
        // Focus moves through the event loop, so this waits rather than checking once.
        QTRY_VERIFY(startButton()->hasFocus());
        QVERIFY(window->isVisible());
        QVERIFY(m_boxes.isEmpty());

        // The button now starts the client and closes the window.
        const QString marker = writeClientScript(*m_dirs);
        startButton()->click();
        QVERIFY(!window->isVisible());
        // The script runs in a separate process, so the marker may appear some time after the
        // click; ten seconds are allowed.
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker), 10000);
    }

    void finishedUnattended_data()
    {
        QTest::addColumn<bool>("changeLogOpen");
        QTest::newRow("closes by itself") << false;
        QTest::newRow("change log open: offers the client") << true;
    }
    void finishedUnattended()
    {
        QFETCH(bool, changeLogOpen);
        MainWindow *window = makeWindow(1);
        window->setUIToConfigSpecs();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        // An open change-log dialog is expected to stop the unattended window from closing by
        // itself and to offer the client button instead, as in the interactive case.
        if (changeLogOpen)
            ChangeLogViewer::showRemoteChangeLogDialog(window, "812", m_dirs->installation());
        const QString marker = writeClientScript(*m_dirs);

        QElapsedTimer clock;
        clock.start();
        emit engine()->updateFinished();
        if (changeLogOpen) {
            QCOMPARE(startButton()->text(), QString("Start Corvane"));
            QVERIFY(startButton()->isEnabled());
        } else {
            QCOMPARE(startButton()->text(), QString("Start Update"));
            QVERIFY(!startButton()->isEnabled());
            QTRY_VERIFY_WITH_TIMEOUT(!window->isVisible(), 5000);
            // The window is expected to stay open at least about 900 ms after the finish before
            // closing and starting the client.
            QVERIFY2(clock.elapsed() >= 900, qPrintable(QString::number(clock.elapsed())));
            QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker), 10000);
        }
        if (changeLogOpen) {
            QVERIFY(window->isVisible());
            // With the change log open the client must not have been started, so no marker file
            // exists yet.
            QVERIFY(!QFile::exists(marker));
        }
    }

    void canceledOffersRestart()
    {
        MainWindow *window = makeWindow();
        // Progress is set to half first, so the check on value 0 shows that cancelling resets the
        // bar.
        emit engine()->updateProgress(0.5);
        emit engine()->updateCanceled();
        QCOMPARE(startButton()->text(), QString("Restart"));
        QVERIFY(startButton()->isEnabled());
        QCOMPARE(log(), QString("Update cancelled"));
        QCOMPARE(widget<QProgressBar>("totalProgressBar")->value(), 0);
        QTRY_COMPARE(m_boxes.size(), 1);
        QCOMPARE(m_boxes.at(0).icon, QMessageBox::Critical);
        QCOMPARE(m_boxes.at(0).parent, window);
        QCOMPARE(m_boxes.at(0).title, QString("Update"));
        QCOMPARE(m_boxes.at(0).text, QString("Update cancelled. Push \"Details\" to check reasons."));
        // Besides the button, log and box, the engine itself must be back in EngineIdle so a
        // restart is possible.
        QCOMPARE(engine()->state(), UpdateEngine::EngineIdle);
    }

    void closeWhenIdleAsksNothing()
    {
        MainWindow *window = makeWindow();
        window->show();
        // With no run going, close() is expected to accept at once, asking nothing.
        QVERIFY(window->close());
        QVERIFY(m_boxes.isEmpty());
    }

    // A real run held by a mirror that never answers, then the user closes the window.
    void closeDuringRun_data()
    {
        QTest::addColumn<int>("answer");
        QTest::newRow("No: the run goes on") << int(AnswerNo);
        QTest::newRow("Enter: No is the default, the run goes on") << int(AnswerEnter);
        QTest::newRow("Yes: cancelled, status 0, no cancel box") << int(AnswerYes);
        QTest::newRow("Yes after the run ended: closes at once") << int(AnswerYesAfterEnd);
    }
    void closeDuringRun()
    {
        QFETCH(int, answer);
        // The mirror accepts requests but never answers, so the run stays busy for as long as the
        // test needs; the test waits for the first request to make sure the run really reached the
        // mirror.
        FakeHttpServer mirror;
        QVERIFY(mirror.listen());
        mirror.setDefaultBehaviour(Behaviour::silence());
        writeMirrors(*m_dirs, mirror.baseUrl());
        MainWindow *window = makeWindow();
        window->setUIToConfigSpecs();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        startButton()->click();
        QVERIFY(engine()->busy());
        QVERIFY(!startButton()->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(mirror.totalRequests() >= 1, 10000);

        // From here boxes are recorded but left open, so the test can answer the abort question
        // itself.
        m_autoAnswer = false;
        // close() returns false because the close is refused while the run is busy; the question
        // box appears instead.
        QVERIFY(!window->close());
        QTRY_COMPARE(m_boxes.size(), 1);
        QCOMPARE(m_boxes.at(0).icon, QMessageBox::Question);
        QCOMPARE(m_boxes.at(0).parent, window);
        QCOMPARE(m_boxes.at(0).title, QString("Question"));
        QCOMPARE(m_boxes.at(0).text, QString("<p>Update in progress.</p><p>Are you sure you want to abort?</p>"));
        QCOMPARE(m_boxes.at(0).defaultButton, QMessageBox::No);
        // QPointer becomes null if the box is deleted, so later checks can tell a deleted box from
        // a hidden one.
        QPointer<QMessageBox> question = visibleBoxes().value(0);
        QVERIFY(question);
        // While the question is open, another close asks nothing more.
        QVERIFY(!window->close());
        QCOMPARE(visibleBoxes().size(), 1);

        switch (answer) {
        case AnswerNo:
        case AnswerEnter:
            if (answer == AnswerNo)
                question->button(QMessageBox::No)->click();
            else
                QTest::keyClick(question, Qt::Key_Return);
            // Either the box was deleted (null pointer) or it was hidden; both mean the answer was
            // taken.
            QTRY_VERIFY(!question || !question->isVisible());
            QVERIFY(window->isVisible());
            QCOMPARE(engine()->state(), UpdateEngine::EngineRunning);
            // The question can be asked again.
            QVERIFY(!window->close());
            QTRY_COMPARE(m_boxes.size(), 2);
            break;
        case AnswerYes:
            // Both clicks happen from a zero-delay timer inside runEventLoop, so the exit status
            // that follows the answer can be observed. The second close tests that no further
            // question or cancel box appears once the abort has begun.
            QTimer::singleShot(0, this, [window, question] {
                question->button(QMessageBox::Yes)->click();
                // The abort is under way or done: a further close asks nothing.
                window->close();
            });
            QCOMPARE(runEventLoop(), 0);
            QVERIFY(!engine()->busy());
            QCOMPARE(m_boxes.size(), 1);
            // An abort the user chose is expected to leave no "Update cancelled" line in the log,
            // unlike a cancel from the engine.
            QVERIFY(!log().contains("Update cancelled"));
            break;
        case AnswerYesAfterEnd:
            // The run is ended before the question is answered; Yes then has nothing left to abort
            // and the window is expected to close with status 0.
            engine()->cancelUpdate();
            QTRY_VERIFY(!engine()->busy());
            QTimer::singleShot(0, this, [question] { question->button(QMessageBox::Yes)->click(); });
            QCOMPARE(runEventLoop(), 0);
            QVERIFY(!window->isVisible());
            break;
        }
    }

    // Two errors and the cancellation of a real run, each in a real box; the boxes are
    // dismissed in every order while the run's task tree is torn down underneath.
    void stackedBoxes_data()
    {
        QTest::addColumn<QList<int>>("order");
        // next_permutation walks from the sorted {0, 1, 2} through all 3! = 6 orders before
        // returning false, so there is one row per order in which the three boxes can be
        // dismissed.
        QList<int> order{0, 1, 2};
        const QStringList names{"error 1", "error 2", "cancel"};
        do {
            const QString row = names.at(order.at(0)) + ", " + names.at(order.at(1)) + ", " + names.at(order.at(2));
            QTest::newRow(qPrintable(row)) << order;
        } while (std::next_permutation(order.begin(), order.end()));
    }
    void stackedBoxes()
    {
        QFETCH(QList<int>, order);
        FakeHttpServer mirror;
        QVERIFY(mirror.listen());
        mirror.setDefaultBehaviour(Behaviour::silence());
        writeMirrors(*m_dirs, mirror.baseUrl());
        MainWindow *window = makeWindow();
        window->setUIToConfigSpecs();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        startButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(mirror.totalRequests() >= 1, 10000);
        // Takes the first TaskSpecification that is a direct child of the engine as the run's root
        // task; QPointer turns null once the task tree is destroyed, which the last step waits
        // for.
        QPointer<TaskSpecification> root =
            engine()->findChild<TaskSpecification *>(QString(), Qt::FindDirectChildrenOnly);
        QVERIFY(root);
        m_autoAnswer = false;

        // Each step runs from the event loop and is repeated until it reports done.
        QList<QPointer<QMessageBox>> boxes;
        QString failure;
        // Succeeds only when exactly one more box is visible than those already known, and then
        // appends the new one. Because the steps raise one box at a time, index 0 is "error 1", 1
        // is "error 2" and 2 is the cancel box.
        auto newestBox = [&boxes] {
            const QList<QMessageBox *> shown = visibleBoxes();
            if (shown.size() != boxes.size() + 1)
                return false;
            for (QMessageBox *box : shown) {
                if (!boxes.contains(box))
                    boxes.append(box);
            }
            return true;
        };
        QList<std::function<bool()>> steps;
        // Each action step is followed by newestBox, so a new box is taken up before the next
        // action raises another.
        steps << [&] { emit root->error("error 1"); return true; } << newestBox;
        steps << [&] { emit root->error("error 2"); return true; } << newestBox;
        steps << [&] { engine()->cancelUpdate(); return true; } << newestBox;
        for (int index : order) {
            // Dismisses the box at the row's index; a box already gone means it closed without
            // being dismissed, which is stored as a failure.
            steps << [&boxes, &failure, index] {
                if (!boxes.value(index) || !boxes.at(index)->isVisible())
                    failure = QString("box %1 is gone before it was dismissed").arg(index);
                else
                    boxes.at(index)->button(QMessageBox::Ok)->click();
                return true;
            };
            // Waits until the dismissed box is deleted or hidden before the next dismissal starts.
            steps << [&boxes, index] { return !boxes.at(index) || !boxes.at(index)->isVisible(); };
        }
        // The window is only closed after every box is gone and the task tree has been destroyed,
        // so the exit status 0 comes from a close with nothing left running.
        steps << [&] { return visibleBoxes().isEmpty() && !root; } << [&] { window->close(); return true; };

        QTimer driver;
        // Every 10 ms the first step runs; it is removed only when it returns true, so waiting
        // steps are simply retried. A recorded failure ends the loop with status 98. The lambdas
        // capture locals by reference, which stay alive because runEventLoop returns before this
        // function does.
        connect(&driver, &QTimer::timeout, this, [&] {
            if (!failure.isEmpty())
                QCoreApplication::exit(98);
            else if (!steps.isEmpty() && steps.first()())
                steps.removeFirst();
        });
        driver.start(10);
        const int status = runEventLoop();
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        // Any steps left mean the loop ended early, such as through the 15-second limit.
        QVERIFY2(steps.isEmpty(), qPrintable(QString("%1 steps left").arg(steps.size())));
        QCOMPARE(status, 0);
        QCOMPARE(m_boxes.size(), 3);
        QCOMPARE(m_boxes.at(0).text, QString("error 1"));
        QCOMPARE(m_boxes.at(1).text, QString("error 2"));
        QCOMPARE(m_boxes.at(2).title, QString("Update"));
        QCOMPARE(startButton()->text(), QString("Restart"));
        QVERIFY(log().contains("error 1\nerror 2"));
    }

    // Unattended, errors only reach the log; the box of the failed run counts down,
    // closes itself and ends the program with status 3.
    void unattendedFailureEndsByItself()
    {
        MainWindow *window = makeWindow(1);
        // With a 1500 ms delay the countdown is expected to start at "2 s", so partial seconds
        // count as a whole second, and to show "1 s" later; the clock check allows 100 ms short of
        // the delay.
        window->setUnattendedCloseDelay(1500);
        window->setUIToConfigSpecs();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        m_autoAnswer = false;
        QString countdownAtStart;
        QStringList countdown;
        QElapsedTimer clock;
        // The error and the cancellation are sent in one zero-delay callback, and the box is read
        // straight after; if the box is not visible at that moment, countdownAtStart stays empty
        // and the comparison below fails.
        QTimer::singleShot(0, this, [&] {
            emit engine()->error("Unable to create file x for saving");
            clock.start();
            emit engine()->updateCanceled();
            const QList<QMessageBox *> shown = visibleBoxes();
            if (shown.size() == 1)
                countdownAtStart = shown.first()->informativeText();
        });
        QTimer watch;
        // Every 50 ms collects each new countdown text from the visible boxes, so the texts shown
        // during the countdown can be checked afterwards.
        connect(&watch, &QTimer::timeout, this, [&] {
            for (QMessageBox *box : visibleBoxes()) {
                if (!countdown.contains(box->informativeText()))
                    countdown << box->informativeText();
            }
        });
        watch.start(50);
        QCOMPARE(runEventLoop(), 3);
        // The clock starts right before updateCanceled, so the elapsed time covers the countdown
        // of the box.
        QVERIFY2(clock.elapsed() >= 1400, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(m_boxes.size(), 1);
        QCOMPARE(m_boxes.at(0).title, QString("Update"));
        QCOMPARE(countdownAtStart, QString("This message closes itself in 2 s."));
        QVERIFY2(countdown.contains("This message closes itself in 1 s."), qPrintable(countdown.join('|')));
        QVERIFY(log().contains("Unable to create file x for saving\nUpdate cancelled"));
    }

    void unattendedFatalErrorEndsByItself_data()
    {
        QTest::addColumn<bool>("fromEngine");
        QTest::addColumn<int>("status");
        QTest::newRow("engine: status 2") << true << 2;
        QTest::newRow("configuration: status 1") << false << 1;
    }
    void unattendedFatalErrorEndsByItself()
    {
        QFETCH(bool, fromEngine);
        QFETCH(int, status);
        MainWindow *window = makeWindow(1);
        // A short close delay keeps the test fast; the status still tells which fatal error ended
        // the program.
        window->setUnattendedCloseDelay(200);
        window->show();
        m_autoAnswer = false;
        QTimer::singleShot(0, this, [&] {
            if (fromEngine)
                emit engine()->fatalError("no way");
            else
                emit m_config->fatalError("Unable to create temp directory.");
        });
        QCOMPARE(runEventLoop(), status);
        QCOMPARE(m_boxes.size(), 1);
        QCOMPARE(m_boxes.at(0).title, QString("Error"));
    }

    // The detail log's lines, and a fatal error that only a box shows, also go to the
    // log file in the user's state directory; a log that cannot be written costs the
    // window and the run nothing but one warning.
    void logFile_data()
    {
        QTest::addColumn<bool>("usable");
        QTest::newRow("state directory usable") << true;
        QTest::newRow("a file where the state directory would be") << false;
    }
    void logFile()
    {
        QFETCH(bool, usable);
        const QString stateHome = m_dirs->tempDir() + "/state";
        // A regular file put where the state directory should go means the log directory cannot be
        // created.
        if (!usable)
            QVERIFY(TestDirs::writeFile(stateHome, "a file"));
        const QByteArray oldStateHome = qgetenv("XDG_STATE_HOME");
        // XDG_STATE_HOME is set only while the window is built and restored right afterwards, so
        // the log location must be fixed when the window is constructed.
        qputenv("XDG_STATE_HOME", QFile::encodeName(stateHome));
        MainWindow *window = makeWindow(1);
        qputenv("XDG_STATE_HOME", oldStateHome);
        window->setUnattendedCloseDelay(100);
        window->show();
        m_autoAnswer = false;
        if (!usable)
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Cannot write the log "));
        QTimer::singleShot(0, this, [&] {
            emit engine()->message("Downloading file list");
            emit engine()->error("file x on mirror y is larger than expected");
            emit engine()->fatalError("no way");
        });
        QCOMPARE(runEventLoop(), 2);
        // The detail log view holds the message and the error but not the fatal error, which only
        // the box and the log file show.
        QCOMPARE(log(), QString("Downloading file list\nfile x on mirror y is larger than expected"));
        QCOMPARE(m_boxes.size(), 1);
        if (usable) {
            const QStringList texts = UpdateLog::texts(stateHome);
            // The first line of the log file starts with "--- "; the remaining lines must be the
            // three texts in the order they were emitted.
            QVERIFY2(!texts.isEmpty() && texts.first().startsWith("--- "), qPrintable(texts.join('\n')));
            QCOMPARE(texts.mid(1), (QStringList{"Downloading file list", "file x on mirror y is larger than expected",
                                                "no way"}));
        } else {
            // The file that blocked the directory must still be there, untouched by the failed
            // write.
            QVERIFY(QFileInfo(stateHome).isFile());
        }
    }

    void otherInstanceBringsWindowToFront()
    {
        MainWindow *window = makeWindow();
        window->show();
        QVERIFY(QTest::qWaitForWindowActive(window));
        // A second window takes activation away from the main window, so the activation check at
        // the end is meaningful.
        QWidget other;
        other.show();
        other.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&other));
        QVERIFY(!window->isActiveWindow());

        // Returning true means an existing instance was found; the test expects the window to come
        // to the front in response.
        QVERIFY(SingleInstanceChecker::checkExistingInstance("#"));
        QTRY_VERIFY(window->isActiveWindow());
    }

    void bannerPicture_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<bool>("shown");
        // A valid picture is expected to set the pixmap, the URL and the tooltip; data that is not
        // a picture, or no data at all, leaves all three empty.
        QTest::newRow("PNG") << pngPicture(468, 60) << true;
        QTest::newRow("not a picture") << QByteArray("<html>404</html>") << false;
        QTest::newRow("nothing") << QByteArray() << false;
    }
    void bannerPicture()
    {
        QFETCH(QByteArray, data);
        QFETCH(bool, shown);
        makeWindow();
        UrlClickLabel *banner = widget<UrlClickLabel>("banner");
        emit engine()->bannerFound(data, "https://s.example:8443/some/path?q=1");
        if (shown) {
            QVERIFY(!banner->pixmap().isNull());
            QCOMPARE(banner->url(), QString("https://s.example:8443/some/path?q=1"));
            QCOMPARE(banner->toolTip(), QString("Click to open \"https://s.example\""));
        } else {
            QVERIFY(banner->pixmap().isNull());
            QVERIFY(banner->url().isEmpty());
            QVERIFY(banner->toolTip().isEmpty());
        }
    }

    // The whole way: banner service answer, picture transfer, label.
    void bannerFromService()
    {
        FakeHttpServer pictures;
        QVERIFY(pictures.listen());
        pictures.setContent("/b.png", pngPicture(468, 60));
        // The banner reply is the picture URL and the click URL separated by a comma; the UDP
        // handler sends it back to the window's query, after which the window is expected to fetch
        // the picture over HTTP.
        m_bannerReply = (pictures.baseUrl() + "/b.png,http://click.example/go").toLatin1();
        makeWindow();
        UrlClickLabel *banner = widget<UrlClickLabel>("banner");
        QTRY_VERIFY_WITH_TIMEOUT(!banner->pixmap().isNull(), 10000);
        QCOMPARE(banner->url(), QString("http://click.example/go"));
        QCOMPARE(banner->toolTip(), QString("Click to open \"http://click.example\""));
    }

    void detailsShowsLogAtItsEnd()
    {
        MainWindow *window = makeWindow();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        // Two hundred lines make the log taller than its view, so the scroll bar gets a range
        // above zero.
        for (int i = 0; i < 200; ++i)
            emit engine()->message(QString("line %1").arg(i));
        QTextEdit *logView = widget<QTextEdit>("outputTextEdit");
        QPushButton *details = widget<QPushButton>("detailsButton");
        // The view is scrolled to the top first, so reaching the maximum shows that showing the
        // log moves it to the end.
        logView->verticalScrollBar()->setValue(0);

        details->click();
        QVERIFY(logView->isVisible());
        QTRY_VERIFY(logView->verticalScrollBar()->maximum() > 0);
        QTRY_COMPARE(logView->verticalScrollBar()->value(), logView->verticalScrollBar()->maximum());
        details->click();
        QVERIFY(!logView->isVisible());
    }

    void changeLogButtonOpensOneDialog()
    {
        FakeHttpServer mirror;
        QVERIFY(mirror.listen());
        // The change-log path is built from the client version 812 set in makeWindow.
        mirror.setContent("/812/changelog_client.txt", "changes");
        writeMirrors(*m_dirs, mirror.baseUrl());
        MainWindow *window = makeWindow();
        window->show();
        QPushButton *button = widget<QPushButton>("changelogButton");
        button->click();
        ChangeLogViewer *dialog = ChangeLogViewer::m_instance;
        QVERIFY(dialog);
        QCOMPARE(dialog->parentWidget(), window);
        // A second click must reuse the open dialog and not request the change log again, which
        // the check on requested paths confirms.
        button->click();
        QCOMPARE(ChangeLogViewer::m_instance, dialog);
        QTRY_COMPARE_WITH_TIMEOUT(dialog->findChild<QTextEdit *>("changeLogTextEdit")->toPlainText(),
                                  QString("changes"), 5000);
        QCOMPARE(mirror.requestedPaths(), QStringList{"/812/changelog_client.txt"});
    }

    void germanCatalogue()
    {
        // The compiled catalogue is found through CORVANE_BUILD_DIR; the test fails with the path
        // if it cannot be loaded.
        const QString qm = qEnvironmentVariable("CORVANE_BUILD_DIR") + "/translations/update_de.qm";
        QTranslator translator;
        QVERIFY2(translator.load(qm), qPrintable(qm));
        QCoreApplication::installTranslator(&translator);
        MainWindow *window = makeWindow();
        m_config->m_channel = Beta;
        m_config->m_versionLabel = "3.0.5";
        window->setUIToConfigSpecs();
        const QString startText = startButton()->text();
        const QString versionText = widget<QLabel>("versionLabel")->text();
        // 1000 bytes per second is expected to read "1 KB/s" in German too.
        emit engine()->downloadProgress(2000, 5000, 1000, true);
        const QString speedText = widget<QLabel>("downloadSpeedLabel")->text();
        emit engine()->updateCanceled();
        QTRY_COMPARE(m_boxes.size(), 1);
        // All texts are captured while the catalogue is installed; it is removed before the
        // comparisons so later tests run untranslated.
        QCoreApplication::removeTranslator(&translator);

        QCOMPARE(startText, QString("Aktualisierung starten"));
        QVERIFY2(versionText.contains("Aktualisierung auf Corvane 3.0.5"), qPrintable(versionText));
        QVERIFY2(versionText.contains("<strong>Kanal Beta</strong>"), qPrintable(versionText));
        QCOMPARE(speedText, QString("1 KB/s"));
        QCOMPARE(startButton()->text(), QString("Neu starten"));
        QCOMPARE(m_boxes.at(0).title, QString("Aktualisierung"));
    }

    // The catalogues as the program installs them at start under a German locale: the
    // toolkit's own buttons are German too.
    void germanCloseQuestion()
    {
        const QString dir = qEnvironmentVariable("CORVANE_BUILD_DIR") + "/translations";
        // Installs the catalogues the way the program does at start; the scope guard removes and
        // deletes them on every exit, including a failed comparison that returns early. Two are
        // expected, the program's and the toolkit's.
        const QList<QTranslator *> translators = TranslationLoader::install(dir, "de_DE");
        auto removeTranslators = qScopeGuard([&translators] {
            for (QTranslator *translator : translators) {
                QCoreApplication::removeTranslator(translator);
                delete translator;
            }
        });
        QCOMPARE(translators.size(), 2);

        FakeHttpServer mirror;
        QVERIFY(mirror.listen());
        mirror.setDefaultBehaviour(Behaviour::silence());
        writeMirrors(*m_dirs, mirror.baseUrl());
        MainWindow *window = makeWindow();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        startButton()->click();
        QVERIFY(engine()->busy());
        m_autoAnswer = false;
        QVERIFY(!window->close());
        QTRY_COMPARE(visibleBoxes().size(), 1);
        QMessageBox *question = visibleBoxes().first();
        QCOMPARE(question->windowTitle(), QString("Frage"));
        QCOMPARE(plain(question->button(QMessageBox::Yes)->text()), QString("Ja"));
        QCOMPARE(plain(question->button(QMessageBox::No)->text()), QString("Nein"));
        // Answering No must leave the run going, just as in English.
        question->button(QMessageBox::No)->click();
        QVERIFY(engine()->busy());
    }
};

// Expands into the test program's main function for this class; the moc include supplies the
// meta-object code for the Q_OBJECT class defined in this file.
CORVANE_TEST_MAIN(tst_MainWindow)
#include "tst_mainwindow.moc"
