/*
 * Checks that a mouse press on a UrlClickLabel hands its URL to a UrlOpenRecorder exactly once,
 * for the left and the right button, and that nothing is opened when the URL was never set or was
 * set empty. Each data row drives one call of click().
 */
#include "testmain.h"
#include "urlclicklabel.h"
#include "urlopenrecorder.h"

#include <QMouseEvent>
#include <QtTest>

class tst_UrlClickLabel : public QObject
{
    Q_OBJECT
private slots:
    void click_data()
    {
        QTest::addColumn<bool>("setUrl");
        QTest::addColumn<QString>("url");
        QTest::addColumn<int>("button");

        QTest::newRow("address, left button") << true << "https://127.0.0.1/home" << int(Qt::LeftButton);
        QTest::newRow("address, right button") << true << "http://127.0.0.1/x?a=b" << int(Qt::RightButton);
        QTest::newRow("never set") << false << QString() << int(Qt::LeftButton);
        QTest::newRow("set empty") << true << QString() << int(Qt::LeftButton);
    }

    void click()
    {
        QFETCH(bool, setUrl);
        QFETCH(QString, url);
        QFETCH(int, button);

        UrlOpenRecorder recorder;
        UrlClickLabel label;
        // The label needs a size so that the press point (10, 10) falls inside it.
        label.resize(48, 48);
        if (setUrl)
            label.setUrl(url);

        const QPoint pos(10, 10);
        QMouseEvent event(QEvent::MouseButtonPress, QPointF(pos), QPointF(label.mapToGlobal(pos)),
                          Qt::MouseButton(button), Qt::MouseButton(button), Qt::NoModifier);
        QCoreApplication::sendEvent(&label, &event);

        // "never set" and "set empty" both carry an empty url, so both rows expect no open.
        if (url.isEmpty()) {
            QVERIFY(recorder.opened.isEmpty());
        } else {
            QCOMPARE(recorder.opened.size(), 1);
            QCOMPARE(recorder.opened.first(), QUrl(url));
        }
    }
};

CORVANE_TEST_MAIN(tst_UrlClickLabel)
#include "tst_urlclicklabel.moc"
