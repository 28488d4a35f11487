/*
 * Runs a fake HTTP mirror over a temporary web root and checks, row by row, that each misbehaviour
 * it can be told to show reaches a real client exactly as asked. init writes a 10000-byte file
 * under www/12, starts the server on that root and makes a proxy-free QNetworkAccessManager; each
 * test then sets a behaviour for one path, for range requests or as the default, fetches, and
 * compares status, headers, body bytes and the server's own counters. Two helpers issue requests:
 * get goes through the manager with redirects left manual, and rawGet writes one request by hand
 * on its own socket.
 */
#include "fakehttpserver.h"
#include "testdirs.h"
#include "testmain.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTcpSocket>
#include <QtTest>

using Behaviour = FakeHttpServer::Behaviour;
Q_DECLARE_METATYPE(FakeHttpServer::Behaviour)

// The misbehaving mirror must do exactly what a row asks, or the network tests built on it prove nothing.
class tst_FakeHttpServer : public QObject
{
    Q_OBJECT
private slots:
    void init()
    {
        m_dirs.reset(new TestDirs);
        QVERIFY(m_dirs->isValid());
        // The file cycles 'a' to 'z', so any shifted or cut body differs from it; byte 4000, for
        // instance, is 'a' + 4000 % 26 = 'w'.
        m_file = QByteArray(10000, '\0');
        for (int i = 0; i < m_file.size(); ++i)
            m_file[i] = char('a' + i % 26);
        QVERIFY(TestDirs::writeFile(m_dirs->appFile("www/12/file.bin"), m_file));
        // The server's root lies inside the temporary dirs, so it must go before them in cleanup.
        m_server.reset(new FakeHttpServer(m_dirs->appFile("www")));
        QVERIFY(m_server->listen());
        m_manager.reset(new QNetworkAccessManager);
        m_manager->setProxy(QNetworkProxy::NoProxy);
    }
    void cleanup()
    {
        // Torn down in the reverse order of creation: the client before the server it talks to,
        // the server before the directory it serves.
        m_manager.reset();
        m_server.reset();
        m_dirs.reset();
    }

    void responses_data()
    {
        QTest::addColumn<Behaviour>("behaviour");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("status");
        QTest::addColumn<QNetworkReply::NetworkError>("error");
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QByteArray>("headerValue");
        QTest::addColumn<qint64>("bodyBytes");

        const QString file = "/12/file.bin";
        // bodyBytes of -1 in any row means the body is not checked at all.
        QTest::newRow("faithful") << Behaviour() << file << 200 << QNetworkReply::NoError
                                  << QByteArray("Content-Length") << QByteArray("10000") << qint64(10000);
        QTest::newRow("missing file is 404") << Behaviour() << "/12/none" << 404
                                             << QNetworkReply::ContentNotFoundError << QByteArray() << QByteArray()
                                             << qint64(-1);
        QTest::newRow("status 503") << Behaviour::status(503) << file << 503
                                    << QNetworkReply::ServiceUnavailableError << QByteArray() << QByteArray() << qint64(-1);
        // The client does not follow this redirect (see request), so the 301 and its Location
        // header are what the test sees.
        QTest::newRow("301 to another path") << Behaviour::redirect(301, "/12/other.bin") << file << 301
                                             << QNetworkReply::NoError << QByteArray("Location")
                                             << QByteArray("/12/other.bin") << qint64(-1);
        QTest::newRow("authentication demand") << Behaviour::authenticationDemand() << file << 401
                                               << QNetworkReply::AuthenticationRequiredError << QByteArray()
                                               << QByteArray() << qint64(-1);
        // An absent header reads back as an empty QByteArray, which is what this row expects,
        // while the whole body still arrives.
        QTest::newRow("no Content-Length") << Behaviour::noContentLength() << file << 200 << QNetworkReply::NoError
                                           << QByteArray("Content-Length") << QByteArray() << qint64(10000);
        QTest::newRow("trickle 700 bytes every 2 ms") << Behaviour::trickle(700, 2) << file << 200
                                                      << QNetworkReply::NoError << QByteArray() << QByteArray()
                                                      << qint64(10000);
        // The header still promises 10000 bytes; only the first 3000 come before the server
        // closes, which the client reports as RemoteHostClosedError.
        QTest::newRow("truncated after 3000 bytes") << Behaviour::truncateAfter(3000) << file << 200
                                                    << QNetworkReply::RemoteHostClosedError
                                                    << QByteArray("Content-Length") << QByteArray("10000")
                                                    << qint64(3000);
        // The body comes from memory, for a path with no file behind it under the root.
        QTest::newRow("memory content") << Behaviour::content("hello") << "/12/anything" << 200
                                        << QNetworkReply::NoError << QByteArray("Content-Length") << QByteArray("5")
                                        << qint64(5);
    }

    void responses()
    {
        QFETCH(Behaviour, behaviour);
        QFETCH(QString, path);
        QFETCH(int, status);
        QFETCH(QNetworkReply::NetworkError, error);
        QFETCH(QByteArray, header);
        QFETCH(QByteArray, headerValue);
        QFETCH(qint64, bodyBytes);

        // Behaviours are set per path, so only this row's path is affected.
        m_server->setBehaviour(path, behaviour);
        QNetworkReply *reply = get(path);
        // get ignores its own timeout, so a response that never ends fails here.
        QVERIFY(reply->isFinished());
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), status);
        QCOMPARE(reply->error(), error);
        if (!header.isEmpty())
            QCOMPARE(reply->rawHeader(header), headerValue);
        if (bodyBytes >= 0) {
            const QByteArray body = reply->readAll();
            QCOMPARE(body.size(), bodyBytes);
            // Only bodies served from the file are compared byte for byte, as a prefix of it; the
            // truncated row thus checks the first 3000 bytes.
            if (path == "/12/file.bin")
                QCOMPARE(body, m_file.left(int(bodyBytes)));
        }
        // Here at least one, since the client may repeat a request.
        QVERIFY(m_server->requestCount(path) >= 1); // exact counts: countsRequestsPerPath...
    }

    // "Range: bytes=N-" as the updater sends it, and the ways a mirror may answer it.
    void rangeRequests_data()
    {
        QTest::addColumn<Behaviour>("behaviour");
        QTest::addColumn<QByteArray>("range");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentRange");
        QTest::addColumn<int>("from"); // where the body starts in the file; -1: no file bytes

        // An open-ended range from 4000 gives 6000 bytes; the Content-Range end, 9999, is the last
        // byte itself, not one past it.
        QTest::newRow("the rest") << Behaviour() << QByteArray("bytes=4000-") << 206
                                  << QByteArray("bytes 4000-9999/10000") << 4000;
        QTest::newRow("the last byte") << Behaviour() << QByteArray("bytes=9999-") << 206
                                       << QByteArray("bytes 9999-9999/10000") << 9999;
        // A start at the file size is past the end: 416, with the "*" form carrying only the
        // total.
        QTest::newRow("past the end") << Behaviour() << QByteArray("bytes=10000-") << 416
                                      << QByteArray("bytes */10000") << -1;
        // The full body from offset 0 with a plain 200, as a mirror without range support would
        // answer.
        QTest::newRow("ranges ignored") << Behaviour::ignoringRanges() << QByteArray("bytes=4000-") << 200
                                        << QByteArray() << 0;
        // The header lies about the range while the body still starts at 4000, so a client must
        // check the two against each other.
        QTest::newRow("wrong Content-Range") << Behaviour::wrongContentRange("bytes 0-9999/10000")
                                             << QByteArray("bytes=4000-") << 206
                                             << QByteArray("bytes 0-9999/10000") << 4000;
    }

    void rangeRequests()
    {
        QFETCH(Behaviour, behaviour);
        QFETCH(QByteArray, range);
        QFETCH(int, status);
        QFETCH(QByteArray, contentRange);
        QFETCH(int, from);

        // Range behaviour is set apart from the path's own behaviour, which is why the plain
        // request below must still get the whole file.
        m_server->setRangeBehaviour("/12/file.bin", behaviour);
        QNetworkRequest ranged = request("/12/file.bin");
        ranged.setRawHeader("Range", range);
        // Built by hand rather than through get, to carry the Range header.
        QNetworkReply *reply = m_manager->get(ranged);
        QVERIFY(QTest::qWaitFor([reply] { return reply->isFinished(); }, 10000));
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), status);
        QCOMPARE(reply->rawHeader("Content-Range"), contentRange);
        if (from >= 0)
            QCOMPARE(reply->readAll(), m_file.mid(from));
        // The server records each Range header it saw; checked before the plain request, which
        // carries none.
        QCOMPARE(m_server->requestedRanges(), QList<QByteArray>{ range });
        // A request without a Range header keeps the path's own behaviour.
        QNetworkReply *plain = get("/12/file.bin");
        QCOMPARE(plain->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        QCOMPARE(plain->readAll(), m_file);
    }

    void corruptedBytesDifferOnlyWhereAsked()
    {
        // Three bytes from offset 5000, that is 5000 to 5002, come back bit-inverted; everything
        // else must match.
        m_server->setBehaviour("/12/file.bin", Behaviour::corrupt(5000, 3));
        QNetworkReply *reply = get("/12/file.bin");
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        const QByteArray body = reply->readAll();
        QCOMPARE(body.size(), m_file.size());
        QCOMPARE(body.left(5000), m_file.left(5000));
        QCOMPARE(body.mid(5003), m_file.mid(5003));
        for (int i = 5000; i < 5003; ++i)
            QCOMPARE(body.at(i), char(~m_file.at(i)));
    }

    void resetCutsTheBody()
    {
        // The default covers every path that has no behaviour of its own.
        m_server->setDefaultBehaviour(Behaviour::resetAfter(1000));
        QNetworkReply *reply = get("/12/file.bin");
        QVERIFY(reply->error() != QNetworkReply::NoError);
        // At most 1000 bytes, as the client may lose some of what was buffered when the connection
        // is reset.
        QVERIFY(reply->readAll().size() <= 1000);
        // The server drops its side asynchronously, so the count is polled rather than read once.
        QTRY_COMPARE_WITH_TIMEOUT(m_server->openConnections(), 0, 5000);
    }

    // A stalled response keeps its connection open and sends nothing more until the mirror drops it.
    void stallHoldsTheConnection()
    {
        m_server->setDefaultBehaviour(Behaviour::stallAfter(1000));
        QNetworkReply *reply = m_manager->get(request("/12/file.bin"));
        // Nothing reads the reply, so everything received stays buffered and bytesAvailable counts
        // it.
        QTRY_VERIFY_WITH_TIMEOUT(reply->bytesAvailable() == 1000, 5000);
        QVERIFY(!reply->isFinished());
        QCOMPARE(m_server->openConnections(), 1);
        // Counts body bytes only, not the header bytes sent before them.
        QCOMPARE(m_server->bodyBytesSent(), qint64(1000));

        m_server->closeAllConnections();
        QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 5000);
        QVERIFY(reply->error() != QNetworkReply::NoError);
        reply->deleteLater();
    }

    void silenceSendsNoHeaders()
    {
        m_server->setDefaultBehaviour(Behaviour::silence());
        QNetworkReply *reply = m_manager->get(request("/12/file.bin"));
        // The spy exists before wait, and only wait runs the event loop in which the server sees
        // the request.
        QSignalSpy received(m_server.get(), &FakeHttpServer::requestReceived);
        QVERIFY(received.wait(5000));
        QCOMPARE(received.at(0).at(0).toString(), QString("/12/file.bin"));
        // No status line arrived, so the reply has no status code at all.
        QVERIFY(!reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid());
        // The reply would never finish on its own.
        reply->abort();
        reply->deleteLater();
    }

    void endlessDataNeverEnds()
    {
        m_server->setBehaviour("/12/file.bin", Behaviour::endlessData());
        QNetworkReply *reply = m_manager->get(request("/12/file.bin"));
        qint64 received = 0;
        // Reading each chunk as it comes keeps the reply's buffer from growing with the endless
        // body.
        connect(reply, &QNetworkReply::readyRead, this, [&] { received += reply->readAll().size(); });
        // More than 4 MiB, over 400 times the 10000-byte file, so the server has gone well past
        // the file's end.
        QTRY_VERIFY_WITH_TIMEOUT(received > 4 * 1024 * 1024, 10000);
        QVERIFY(!reply->isFinished());
        QVERIFY(!reply->hasRawHeader("Content-Length"));
        reply->abort();
        reply->deleteLater();
        QTRY_COMPARE_WITH_TIMEOUT(m_server->openConnections(), 0, 5000);
    }

    // Raw requests: the network library may repeat a request on its own, which would blur the counts.
    void countsRequestsPerPathAndServesPercentEncodedNames()
    {
        QVERIFY(TestDirs::writeFile(m_dirs->appFile("www/12/a b.txt"), "space"));
        // %20 is decoded to a space to find the file; the body follows the blank line that ends
        // the headers.
        QVERIFY(rawGet("/12/a%20b.txt").endsWith("\r\n\r\nspace"));
        // The query string plays no part in the lookup or the count: both requests below count
        // under "/12/file.bin".
        QVERIFY(rawGet("/12/file.bin?x=1").startsWith("HTTP/1.1 200"));
        QVERIFY(rawGet("/12/file.bin").startsWith("HTTP/1.1 200"));
        QCOMPARE(m_server->requestCount("/12/a b.txt"), 1);
        QCOMPARE(m_server->requestCount("/12/file.bin"), 2);
        // Paths are kept in arrival order, decoded and without the query.
        QCOMPARE(m_server->requestedPaths(), QStringList({ "/12/a b.txt", "/12/file.bin", "/12/file.bin" }));
        m_server->resetCounts();
        QCOMPARE(m_server->totalRequests(), 0);
    }

    void refusesPathsOutsideTheRoot()
    {
        // Written one level above the served root, where "/../" would reach it.
        QVERIFY(TestDirs::writeFile(m_dirs->appFile("secret.txt"), "secret"));
        // Raw, because a URL would lose the dot segments before they reach the server.
        const QByteArray answer = rawGet("/../secret.txt");
        // On failure the whole answer is printed.
        QVERIFY2(answer.startsWith("HTTP/1.1 404"), answer.constData());
        QVERIFY(!answer.contains("secret"));
    }

private:
    QNetworkRequest request(const QString &path) const
    {
        QNetworkRequest request(QUrl(m_server->baseUrl() + path));
        // Manual, so a redirect is returned as is instead of being followed.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        return request;
    }

    // One request on its own connection; the whole answer up to the server's close.
    QByteArray rawGet(const QByteArray &target)
    {
        QTcpSocket socket;
        // Returns an empty answer when no connection is made within 5 s.
        socket.connectToHost(QHostAddress::LocalHost, m_server->port());
        if (!socket.waitForConnected(5000))
            return QByteArray();
        // HTTP/1.1 requires a Host header; its value does not matter here.
        socket.write("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        QByteArray answer;
        (void)QTest::qWaitFor([&] {
            // Appends on each poll until the server closes; a timeout just leaves what has come so
            // far.
            answer += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        }, 5000);
        // Reads once more, as bytes may arrive between the last poll and the close.
        return answer + socket.readAll();
    }

    // Fetches a path and waits (at most 10 s) for the end; the reply belongs to the manager.
    QNetworkReply *get(const QString &path)
    {
        // Returns even if the reply has not finished after 10 s; callers check isFinished or the
        // error.
        QNetworkReply *reply = m_manager->get(request(path));
        (void)QTest::qWaitFor([reply] { return reply->isFinished(); }, 10000);
        return reply;
    }

    std::unique_ptr<TestDirs> m_dirs;
    std::unique_ptr<FakeHttpServer> m_server;
    std::unique_ptr<QNetworkAccessManager> m_manager;
    // The expected file content, rebuilt by each init.
    QByteArray m_file;
};

CORVANE_TEST_GUILESS_MAIN(tst_FakeHttpServer)
#include "tst_fakehttpserver.moc"
