#include "banner.h"
#include "testmain.h"

#include <QElapsedTimer>
#include <QHostInfo>
#include <QSignalSpy>
#include <QUdpSocket>
#include <QtTest>

// Needed so QList<QHostAddress> can be a column type in resolution_data.
Q_DECLARE_METATYPE(QList<QHostAddress>)

// A banner service on 127.0.0.1 that records every request and answers it
// with a fixed datagram, or stays silent when the answer is empty.
class FakeBannerService : public QObject
{
    Q_OBJECT
public:
    explicit FakeBannerService(const QByteArray &answer = QByteArray())
        : m_answer(answer)
    {
        // Port 0 lets the system pick a free port, which port() reads back. Only the loopback
        // address is bound.
        m_socket.bind(QHostAddress(QHostAddress::LocalHost), 0);
        connect(&m_socket, &QUdpSocket::readyRead, this, &FakeBannerService::onReadyRead);
    }
    quint16 port() const { return m_socket.localPort(); }
    quint16 clientPort() const { return m_clientPort; }

    // Sends a datagram to whoever asked last.
    void sendToClient(const QByteArray &datagram)
    {
        m_socket.writeDatagram(datagram, m_clientAddress, m_clientPort);
    }

    // Parallel lists: the i-th request's bytes and its arrival time.
    QList<QByteArray> requests;
    QList<qint64> requestTimes;

private slots:
    void onReadyRead()
    {
        while (m_socket.hasPendingDatagrams()) {
            // The buffer is sized to the next datagram. The sender's address and port are kept, so
            // sendToClient replies to the most recent requester.
            QByteArray data(int(m_socket.pendingDatagramSize()), '\0');
            m_socket.readDatagram(data.data(), data.size(), &m_clientAddress, &m_clientPort);
            requests.append(data);
            requestTimes.append(m_clock.elapsed());
            // An empty answer means silence, but the request is still recorded.
            if (!m_answer.isEmpty())
                sendToClient(m_answer);
        }
    }

private:
    QUdpSocket m_socket;
    QByteArray m_answer;
    QHostAddress m_clientAddress;
    quint16 m_clientPort = 0;
    // The clock starts when the service is constructed, so requestTimes are milliseconds since
    // then.
    QElapsedTimer m_clock = [] { QElapsedTimer t; t.start(); return t; }();
};

class tst_Banner : public QObject
{
    Q_OBJECT
private slots:
    void parseReply_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QString>("bannerUrl");
        QTest::addColumn<QString>("clickUrl");

        QTest::newRow("two addresses")
            << QByteArray("http://img.example/b.png,http://www.example/")
            << true << "http://img.example/b.png" << "http://www.example/";
        QTest::newRow("spaces kept")
            << QByteArray(" http://a/b.png , http://c/ ") << true << " http://a/b.png " << " http://c/ ";
        // An empty side still counts: any reply with exactly one comma is found, whatever lies on
        // either side.
        QTest::newRow("leading comma: no picture")
            << QByteArray(",http://c/") << true << "" << "http://c/";
        QTest::newRow("trailing comma: no click address")
            << QByteArray("http://a/b.png,") << true << "http://a/b.png" << "";
        QTest::newRow("only a comma") << QByteArray(",") << true << "" << "";
        QTest::newRow("no comma") << QByteArray("http://a/b.png") << false << "" << "";
        // More than one comma rejects the reply.
        QTest::newRow("two commas") << QByteArray("a,b,c") << false << "" << "";
        QTest::newRow("empty") << QByteArray() << false << "" << "";
        // Each byte becomes the character with the same code, so the expected strings are written
        // in their UTF-8 form.
        QTest::newRow("bytes read as Latin-1")
            << QByteArray("http://a/\xe9.png,http://b/\xff") << true
            << QString::fromUtf8("http://a/\xc3\xa9.png") << QString::fromUtf8("http://b/\xc3\xbf");
        QTest::newRow("zero byte is part of the text")
            << QByteArray("a\0b,c", 5) << true << QString::fromLatin1("a\0b", 3) << "c";
        // Only the first 1024 bytes are read: "a," plus 1022 x's. The second comma falls outside
        // them, so the click address is those 1022 x's.
        QTest::newRow("second comma beyond 1024 bytes does not count")
            << QByteArray("a," + QByteArray(1100, 'x') + ",tail") << true << "a" << QString(1022, 'x');
        // The only comma sits at byte 1024, just past the limit, so nothing is found.
        QTest::newRow("only comma beyond 1024 bytes does not count")
            << QByteArray(QByteArray(1024, 'x') + ",b") << false << "" << "";
    }

    void parseReply()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(bool, found);
        QString bannerUrl;
        QString clickUrl;
        // The output strings are compared only when the reply is found.
        QCOMPARE(Banner::parseReply(datagram, &bannerUrl, &clickUrl), found);
        if (found) {
            QTEST(bannerUrl, "bannerUrl");
            QTEST(clickUrl, "clickUrl");
        }
    }

    // Whatever the service answers, the answer ends the query: no further request.
    void answerEndsQuery_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QString>("bannerUrl");
        QTest::addColumn<QString>("clickUrl");

        QTest::newRow("two addresses") << QByteArray("http://127.0.0.1/b.png,http://127.0.0.1/")
                                       << true << "http://127.0.0.1/b.png" << "http://127.0.0.1/";
        QTest::newRow("leading comma") << QByteArray(",http://127.0.0.1/") << true << ""
                                       << "http://127.0.0.1/";
        QTest::newRow("no comma") << QByteArray("http://127.0.0.1/b.png") << false << "" << "";
        QTest::newRow("two commas") << QByteArray("a,b,c") << false << "" << "";
        // An oversized reply is cut to 1024 bytes, leaving "p," and 1022 y's.
        QTest::newRow("oversized, comma early")
            << QByteArray("p," + QByteArray(4000, 'y')) << true << "p" << QString(1022, 'y');
    }

    void answerEndsQuery()
    {
        QFETCH(QByteArray, answer);
        QFETCH(bool, found);

        FakeBannerService service(answer);
        Banner banner(QStringLiteral("localhost"), service.port());
        // A short interval means that, had an answer not stopped the query, a second request would
        // be seen quickly.
        banner.setRetryInterval(200);
        QSignalSpy spy(&banner, &Banner::bannerFound);
        banner.run();

        QTRY_VERIFY_WITH_TIMEOUT(!service.requests.isEmpty(), 5000);
        // The request is always the same two bytes.
        QCOMPARE(service.requests.first(), QByteArray("\x01\x01", 2));
        if (found) {
            QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 5000);
            QFETCH(QString, bannerUrl);
            QFETCH(QString, clickUrl);
            QCOMPARE(spy.at(0).at(0).toString(), bannerUrl);
            QCOMPARE(spy.at(0).at(1).toString(), clickUrl);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(!banner.isWaiting(), 5000);
            QCOMPARE(spy.count(), 0);
        }
        // The timer is the only thing that sends again; once it is stopped, nothing follows.
        QVERIFY(!banner.isWaiting());
        QCOMPARE(service.requests.size(), 1);
    }

    // A datagram from anyone but the service asked is dropped; the wait goes on
    // and the service's own answer is still taken.
    void answerFromStrangerIsIgnored()
    {
        FakeBannerService service;
        Banner banner(QStringLiteral("localhost"), service.port());
        // A long interval keeps a retry from landing inside this test.
        banner.setRetryInterval(5000);
        QSignalSpy spy(&banner, &Banner::bannerFound);
        banner.run();
        QTRY_COMPARE_WITH_TIMEOUT(service.requests.size(), 1, 5000);

        QUdpSocket stranger;
        QVERIFY(stranger.bind(QHostAddress(QHostAddress::LocalHost), 0));
        // The service has seen the request, so clientPort is the banner's own port; the stranger
        // sends to it from a different port.
        QVERIFY(service.clientPort() != 0);
        stranger.writeDatagram("http://127.0.0.1/forged.png,http://127.0.0.1/forged",
                               QHostAddress(QHostAddress::LocalHost), service.clientPort());
        // The forged reply must not emit within 300 ms, and the banner must still be waiting for
        // the real service.
        QVERIFY(!spy.wait(300));
        QVERIFY(banner.isWaiting());

        service.sendToClient("http://127.0.0.1/real.png,http://127.0.0.1/real");
        QVERIFY(spy.wait(5000));
        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy.at(0).at(0).toString(), QStringLiteral("http://127.0.0.1/real.png"));
    }

    void silentServiceGetsTwoRequestsThenGivesUp()
    {
        const int interval = 150;
        FakeBannerService service;
        Banner banner(QStringLiteral("localhost"), service.port());
        banner.setRetryInterval(interval);
        QSignalSpy spy(&banner, &Banner::bannerFound);

        QElapsedTimer clock;
        clock.start();
        banner.run();
        QTRY_COMPARE_WITH_TIMEOUT(service.requests.size(), 2, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!banner.isWaiting(), 5000);
        const qint64 gaveUpAfter = clock.elapsed();

        QCOMPARE(service.requests.size(), 2);
        QCOMPARE(service.requests.at(1), QByteArray("\x01\x01", 2));
        // 20 ms of timer slack is allowed: with 150 ms, the retry must come at least 130 ms after
        // the first request, and giving up at least 280 ms after run(), one interval after the
        // retry.
        QVERIFY2(service.requestTimes.at(1) - service.requestTimes.at(0) >= interval - 20,
                 qPrintable(QString::number(service.requestTimes.at(1) - service.requestTimes.at(0))));
        QVERIFY(gaveUpAfter >= 2 * interval - 20);
        QCOMPARE(spy.count(), 0);

        // A late answer is still taken while the banner exists.
        service.sendToClient("http://127.0.0.1/late.png,http://127.0.0.1/late");
        QVERIFY(spy.wait(5000));
        QCOMPARE(spy.at(0).at(0).toString(), QStringLiteral("http://127.0.0.1/late.png"));
        // Taking the late answer sends nothing new.
        QCOMPARE(service.requests.size(), 2);
    }

    // The service's address is the first IPv4 one the look-up gives, whatever precedes it.
    void resolution_data()
    {
        QTest::addColumn<QList<QHostAddress>>("addresses");
        QTest::addColumn<bool>("error");
        QTest::addColumn<bool>("sent");

        const QHostAddress v4(QHostAddress::LocalHost);
        const QHostAddress v6(QHostAddress::LocalHostIPv6);
        QTest::newRow("IPv6 first, IPv4 second") << QList<QHostAddress>{v6, v4} << false << true;
        QTest::newRow("IPv4 only") << QList<QHostAddress>{v4} << false << true;
        // Without an IPv4 address, or on a look-up error even with one, no request is sent and the
        // banner does not wait.
        QTest::newRow("IPv6 only") << QList<QHostAddress>{v6} << false << false;
        QTest::newRow("no address") << QList<QHostAddress>{} << false << false;
        QTest::newRow("look-up error") << QList<QHostAddress>{v4} << true << false;
    }

    void resolution()
    {
        QFETCH(QList<QHostAddress>, addresses);
        QFETCH(bool, error);
        QFETCH(bool, sent);

        FakeBannerService service("http://127.0.0.1/b.png,http://127.0.0.1/");
        Banner banner(QStringLiteral("localhost"), service.port());
        QSignalSpy spy(&banner, &Banner::bannerFound);

        // The look-up result is built by hand and passed straight to onResolved by name, so
        // neither a real name look-up nor run() is involved.
        QHostInfo info;
        info.setAddresses(addresses);
        if (error) {
            info.setError(QHostInfo::HostNotFound);
            info.setErrorString(QStringLiteral("not found"));
        }
        // The call succeeds only if onResolved can be invoked through the meta-object. The direct
        // connection makes it finish before isWaiting is read.
        QVERIFY(QMetaObject::invokeMethod(&banner, "onResolved", Qt::DirectConnection,
                                          Q_ARG(QHostInfo, info)));
        QCOMPARE(banner.isWaiting(), sent);
        if (sent) {
            QVERIFY(spy.wait(5000));
            // The service listens only on IPv4 loopback, so the IPv6-first row reaching it shows
            // that the IPv4 address was chosen.
            QCOMPARE(service.requests.size(), 1);
        } else {
            QCOMPARE(service.requests.size(), 0);
        }
    }
};

// A guiless main is enough, since only sockets and timers are used.
CORVANE_TEST_GUILESS_MAIN(tst_Banner)
#include "tst_banner.moc"
