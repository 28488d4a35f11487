/*
 * Tests ChangeLogViewer, which downloads changelog_client.txt for a version and shows it in a
 * dialog. The file comes from the mirrors listed in the installation's mirrors.ini, or from the
 * alpha address in update.ini when one is set. Each test writes those files into a fresh TestDirs,
 * serves content from FakeHttpServer instances and calls showRemoteChangeLogDialog, reading the
 * shown text through the child named changeLogTextEdit. ChangeLogViewer::m_instance holds the one
 * open dialog, and cleanup deletes it so every test starts without one. Other tests call load()
 * directly to check how the dialog sizes and places itself around its text.
 */
#include "changelogviewer.h"
#include "fakehttpserver.h"
#include "testdirs.h"
#include "testmain.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QPointer>
#include <QScreen>
#include <QSettings>
#include <QTextEdit>
#include <QtTest>

using Behaviour = FakeHttpServer::Behaviour;
// Lets a Behaviour be a QTest column value.
Q_DECLARE_METATYPE(FakeHttpServer::Behaviour)

namespace {
const QByteArray ChangeLog = "Version 812\n- faster downloads\n- new banner\n";

// Writes the names as a QSettings array, then each mirror's url under a group of that name. Names
// and urls are paired by index, so both lists must have the same length.
void writeMirrors(const TestDirs &dirs, const QStringList &names, const QStringList &urls)
{
    QSettings settings(dirs.appFile("mirrors.ini"), QSettings::IniFormat);
    settings.beginWriteArray("mirrors", names.size());
    for (int i = 0; i < names.size(); ++i) {
        settings.setArrayIndex(i);
        settings.setValue("mirror", names.at(i));
    }
    settings.endArray();
    for (int i = 0; i < names.size(); ++i)
        settings.setValue(names.at(i) + "/url", urls.at(i));
}

void writeAlpha(const TestDirs &dirs, const QString &address)
{
    QSettings settings(dirs.appFile("update.ini"), QSettings::IniFormat);
    settings.setValue("Channel/alpha", address);
}

QString shownText(ChangeLogViewer *viewer)
{
    return viewer->findChild<QTextEdit *>("changeLogTextEdit")->toPlainText();
}

// A redirection that is not followed arrives as a page saying so.
Behaviour movedPage(int code)
{
    // A 200 carries the moved page as an ordinary body, and any other code makes a redirect with
    // it. The viewer must treat both as a failed mirror.
    Behaviour b = code == 200 ? Behaviour::status(200) : Behaviour::redirect(code, "http://127.0.0.1:1/x");
    b.hasBody = true;
    b.body = "<html><body>The document has moved <a href=\"http://127.0.0.1:1/x\">here</a></body></html>";
    return b;
}
}

class tst_ChangeLogViewer : public QObject
{
    Q_OBJECT
private slots:
    void cleanup()
    {
        // The check below requires the dialog's destructor to clear m_instance.
        delete ChangeLogViewer::m_instance;
        QVERIFY(!ChangeLogViewer::m_instance);
    }

    void fetchesVersionDirectoryOfMirror_data()
    {
        QTest::addColumn<bool>("trailingSlash");
        QTest::newRow("address without final slash") << false;
        QTest::newRow("address with final slash") << true;
    }
    void fetchesVersionDirectoryOfMirror()
    {
        QFETCH(bool, trailingSlash);
        TestDirs dirs;
        FakeHttpServer mirror;
        QVERIFY(mirror.listen());
        mirror.setContent("/pub/812/changelog_client.txt", ChangeLog);
        writeMirrors(dirs, {"main"}, {mirror.baseUrl() + "/pub" + (trailingSlash ? "/" : "")});

        ChangeLogViewer::showRemoteChangeLogDialog(nullptr, "812", dirs.installation());
        ChangeLogViewer *viewer = ChangeLogViewer::m_instance;
        QVERIFY(viewer);
        // The placeholder is already shown when the call returns; the text arrives later through
        // the event loop.
        QCOMPARE(shownText(viewer), QString("Loading..."));
        QTRY_COMPARE_WITH_TIMEOUT(shownText(viewer), QString::fromLatin1(ChangeLog), 5000);
        QCOMPARE(mirror.requestedPaths(), QStringList{"/pub/812/changelog_client.txt"});
        QCOMPARE(viewer->objectName(), QString("ChangeLogViewer"));
        QCOMPARE(viewer->windowTitle(), QString("Changelog"));
    }

    // Every kind of failure moves on to the next untried mirror; each mirror is asked once.
    void badMirrorsAreEachTriedOnce_data()
    {
        QTest::addColumn<Behaviour>("behaviour");
        // Each failure kind is the default on all three servers, so every mirror fails and the
        // dialog must end with the failure text.
        QTest::newRow("404") << Behaviour::status(404);
        QTest::newRow("301 with moved page") << movedPage(301);
        QTest::newRow("200 with moved page") << movedPage(200);
        QTest::newRow("reset mid-body") << Behaviour::resetAfter(3);
        QTest::newRow("authentication demand") << Behaviour::authenticationDemand();
    }
    void badMirrorsAreEachTriedOnce()
    {
        QFETCH(Behaviour, behaviour);
        TestDirs dirs;
        FakeHttpServer a, b, c;
        QVERIFY(a.listen() && b.listen() && c.listen());
        for (FakeHttpServer *s : {&a, &b, &c}) {
            s->setContent("/7/changelog_client.txt", ChangeLog);
            s->setDefaultBehaviour(behaviour);
        }
        // The blank name and the mirror without an address add nothing.
        writeMirrors(dirs, {"a", "", "b", "nourl", "c"}, {a.baseUrl(), "", b.baseUrl(), "", c.baseUrl()});

        ChangeLogViewer::showRemoteChangeLogDialog(nullptr, "7", dirs.installation());
        ChangeLogViewer *viewer = ChangeLogViewer::m_instance;
        QTRY_COMPARE_WITH_TIMEOUT(shownText(viewer), QString("Failed to load changelog."), 10000);
        // Each server counts exactly one request: a failed mirror is never asked again, and no
        // redirect is followed to another request.
        QCOMPARE(a.totalRequests(), 1);
        QCOMPARE(b.totalRequests(), 1);
        QCOMPARE(c.totalRequests(), 1);
    }

    // The list is read as the mirror pool reads it: only the entries present count, so a
    // huge "size" neither stalls the window nor hides a mirror listed far down.
    void hugeListSizeIsNotWalked()
    {
        TestDirs dirs;
        FakeHttpServer mirror;
        QVERIFY(mirror.listen());
        mirror.setContent("/5/changelog_client.txt", ChangeLog);
        // Only one entry exists, at key 19999999 of the declared 20000000, and it must still be
        // found.
        QVERIFY(TestDirs::writeFile(dirs.appFile("mirrors.ini"),
                                    "[mirrors]\nsize=20000000\n19999999\\mirror=Far\n"
                                    "[Far]\nurl=" + mirror.baseUrl().toUtf8() + "\n"));

        QElapsedTimer clock;
        clock.start();
        ChangeLogViewer::showRemoteChangeLogDialog(nullptr, "5", dirs.installation());
        // The call itself must return within 2 s despite the declared size.
        QVERIFY2(clock.elapsed() < 2000, qPrintable(QString("took %1 ms").arg(clock.elapsed())));
        QTRY_COMPARE_WITH_TIMEOUT(shownText(ChangeLogViewer::m_instance), QString::fromLatin1(ChangeLog), 5000);
    }

    void goodMirrorFoundAfterBadOnes()
    {
        TestDirs dirs;
        FakeHttpServer bad1, bad2, good;
        QVERIFY(bad1.listen() && bad2.listen() && good.listen());
        bad1.setDefaultBehaviour(Behaviour::status(500));
        bad2.setDefaultBehaviour(movedPage(302));
        good.setContent("/7/changelog_client.txt", ChangeLog);
        // The test allows either bad mirror to go unasked, so it fixes no order of trying, only
        // that good is asked once and no mirror twice.
        writeMirrors(dirs, {"bad1", "good", "bad2"}, {bad1.baseUrl(), good.baseUrl(), bad2.baseUrl()});

        ChangeLogViewer::showRemoteChangeLogDialog(nullptr, "7", dirs.installation());
        QTRY_COMPARE_WITH_TIMEOUT(shownText(ChangeLogViewer::m_instance), QString::fromLatin1(ChangeLog), 10000);
        QCOMPARE(good.totalRequests(), 1);
        QVERIFY(bad1.totalRequests() <= 1 && bad2.totalRequests() <= 1);
    }

    // A mirror that never answers is given up after 2 seconds.
    void silentMirrorTimesOut()
    {
        TestDirs dirs;
        FakeHttpServer silent;
        QVERIFY(silent.listen());
        silent.setDefaultBehaviour(Behaviour::silence());
        writeMirrors(dirs, {"silent"}, {silent.baseUrl()});

        ChangeLogViewer::showRemoteChangeLogDialog(nullptr, "7", dirs.installation());
        ChangeLogViewer *viewer = ChangeLogViewer::m_instance;
        // The clock starts only once the request has arrived, so it measures the wait for the
        // reply that never comes.
        QTRY_COMPARE_WITH_TIMEOUT(silent.totalRequests(), 1, 5000);
        QElapsedTimer clock;
        clock.start();
        QTRY_COMPARE_WITH_TIMEOUT(shownText(viewer), QString("Failed to load changelog."), 6000);
        // The failure must come after at least 1500 ms and within the 6000 ms limit.
        QVERIFY2(clock.elapsed() > 1500, qPrintable(QString::number(clock.elapsed())));
    }

    void alphaAddressIsUsedOnceInsteadOfMirrorList_data()
    {
        QTest::addColumn<bool>("alphaServes");
        QTest::addColumn<QString>("expected");
        QTest::newRow("alpha serves") << true << QString::fromLatin1(ChangeLog);
        QTest::newRow("alpha fails") << false << QString("Failed to load changelog.");
    }
    void alphaAddressIsUsedOnceInsteadOfMirrorList()
    {
        QFETCH(bool, alphaServes);
        QFETCH(QString, expected);
        TestDirs dirs;
        FakeHttpServer alpha, listed;
        QVERIFY(alpha.listen() && listed.listen());
        if (alphaServes)
            alpha.setContent("/a/9/changelog_client.txt", ChangeLog);
        listed.setContent("/9/changelog_client.txt", ChangeLog);
        // The alpha address keeps its own path, and the version directory is appended to it.
        writeAlpha(dirs, alpha.baseUrl() + "/a");
        writeMirrors(dirs, {"listed"}, {listed.baseUrl()});

        ChangeLogViewer::showRemoteChangeLogDialog(nullptr, "9", dirs.installation());
        QTRY_COMPARE_WITH_TIMEOUT(shownText(ChangeLogViewer::m_instance), expected, 5000);
        QCOMPARE(alpha.requestedPaths(), QStringList{"/a/9/changelog_client.txt"});
        // The listed mirror is never asked, even when the alpha address fails.
        QCOMPARE(listed.totalRequests(), 0);
    }

    void nothingConfiguredFailsAtOnce()
    {
        TestDirs dirs;
        // An "update.ini" without an alpha address still lets the mirror list count, and an empty list gives nothing.
        QSettings(dirs.appFile("update.ini"), QSettings::IniFormat).setValue("Channel/beta", true);
        ChangeLogViewer::showRemoteChangeLogDialog(nullptr, "9", dirs.installation());
        // With nothing to try, the failure text is set inside the call, without a turn of the
        // event loop.
        QCOMPARE(shownText(ChangeLogViewer::m_instance), QString("Failed to load changelog."));
    }

    void oneDialogUntilClosed()
    {
        TestDirs dirs;
        FakeHttpServer mirror;
        QVERIFY(mirror.listen());
        mirror.setContent("/3/changelog_client.txt", ChangeLog);
        writeMirrors(dirs, {"m"}, {mirror.baseUrl()});

        ChangeLogViewer::showRemoteChangeLogDialog(nullptr, "3", dirs.installation());
        // The QPointer turns null when the dialog is deleted after closing.
        QPointer<ChangeLogViewer> first = ChangeLogViewer::m_instance;
        QTRY_COMPARE_WITH_TIMEOUT(shownText(first), QString::fromLatin1(ChangeLog), 5000);
        ChangeLogViewer::showRemoteChangeLogDialog(nullptr, "3", dirs.installation());
        // A second call keeps the same dialog and starts no new download.
        QCOMPARE(ChangeLogViewer::m_instance, first.data());
        QVERIFY(first->isVisible());
        QCOMPARE(mirror.totalRequests(), 1);

        first->close();
        // Closing deletes the dialog, not at once, and clears m_instance.
        QTRY_VERIFY(first.isNull());
        QVERIFY(!ChangeLogViewer::m_instance);

        // A new dialog reads the local files anew and downloads again.
        ChangeLogViewer::showRemoteChangeLogDialog(nullptr, "3", dirs.installation());
        QVERIFY(ChangeLogViewer::m_instance);
        QTRY_COMPARE_WITH_TIMEOUT(shownText(ChangeLogViewer::m_instance), QString::fromLatin1(ChangeLog), 5000);
        QCOMPARE(mirror.totalRequests(), 2);
    }

    void sizesToWidestLine_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("short lines: the minimum width") << QString("a\nbb\n\nxy");
        QTest::newRow("longer lines") << QString("a\n%1\n\nxy").arg(QString("some longer line ").repeated(3));
        QTest::newRow("wider than the desktop") << QString("x").repeated(2000) + "\nshort";
        QTest::newRow("only line feeds") << QString("\n\n");
    }
    void sizesToWidestLine()
    {
        QFETCH(QString, text);
        ChangeLogViewer viewer(nullptr);
        viewer.load(text);
        const QFontMetrics metrics(viewer.findChild<QTextEdit *>("changeLogTextEdit")->font());
        int widest = 0;
        for (const QString &line : text.split('\n'))
            widest = qMax(widest, metrics.horizontalAdvance(line));
        const QRect area = viewer.screen()->availableGeometry();
        QVERIFY(area.isValid());
        // Width is the widest line plus 50, or 617 when no line has width, then at least 320 and
        // at most the available screen width. Height is 500, capped by the screen.
        const int width = qMin(qMax(widest > 0 ? widest + 50 : 617, 320), area.width());
        const int height = qMin(500, area.height());
        QCOMPARE(viewer.size(), QSize(width, height));
    }

    // Sized to its text once it arrives, the dialog is placed again over the window.
    void centredOverWindow()
    {
        QWidget window;
        // The dialog is shown before load(), so the resize and the new placement happen on a
        // visible dialog with the window as parent.
        window.setGeometry(150, 100, 486, 342);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        ChangeLogViewer viewer(&window);
        viewer.show();
        QVERIFY(QTest::qWaitForWindowExposed(&viewer));
        viewer.load("short\nlog");
        // 320 is the minimum width. The two frame centres must then be within 2 px of each other,
        // and the dialog must lie inside the available screen area.
        QCOMPARE(viewer.width(), 320);
        QVERIFY(viewer.height() >= 200);
        const QPoint offset = viewer.frameGeometry().center() - window.frameGeometry().center();
        QVERIFY2(offset.manhattanLength() <= 2, qPrintable(QString("%1,%2").arg(offset.x()).arg(offset.y())));
        QVERIFY(viewer.screen()->availableGeometry().contains(viewer.frameGeometry()));
    }

    void emptyTextKeepsSize()
    {
        ChangeLogViewer viewer(nullptr);
        viewer.resize(333, 222);
        // Empty text leaves the earlier size untouched instead of applying the width used when no
        // line has width.
        viewer.load(QString());
        QCOMPARE(viewer.size(), QSize(333, 222));
        QVERIFY(viewer.findChild<QTextEdit *>("changeLogTextEdit")->toPlainText().isEmpty());
    }
};

// The full application set up here is needed by the dialogs and windows these tests show.
CORVANE_TEST_MAIN(tst_ChangeLogViewer)
#include "tst_changelogviewer.moc"
