// Resumed transfers and the speed limit, through the download stage, against the fake
// mirror of the test suite running on its own thread. Prints figures and ratios measured
// in the same run; used by resume.sh.
//
//   bench_resume cut <dir> <MiB>      a file cut at half by the mirror; the run goes on
//   bench_resume kill <dir> <MiB>     a run killed at half, then started again
//   bench_resume limit <dir> <MB> <KB/s>
//   bench_resume fetch <dir> <url> <size> <md5> [KB/s]   (the child of "kill")

#include "configuration.h"
#include "downloadfilelisttaskspecification.h"
#include "fakehttpserver.h"
#include "mirrors.h"
#include "transferbuffers.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QProcess>
#include <QRandomGenerator>
#include <QSemaphore>
#include <QThread>
#include <QTimer>

#include <csignal>
#include <cstdio>

namespace {

constexpr int version = 12;
const QString remote = QStringLiteral("/12/client/big.bin");

int fail(const QString &text)
{
    std::fprintf(stderr, "bench_resume: %s\n", qPrintable(text));
    return 1;
}

// Incompressible content, written in 1 MiB blocks; returns its MD5 in hexadecimal.
QString makeFile(const QString &path, qint64 size)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QString();
    QCryptographicHash md5(QCryptographicHash::Md5);
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    QRandomGenerator random(20261212);
    for (qint64 done = 0; done < size;) {
        random.fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
        const qint64 n = qMin<qint64>(block.size(), size - done);
        if (file.write(block.constData(), n) != n)
            return QString();
        md5.addData(QByteArrayView(block.constData(), n));
        done += n;
    }
    return QString::fromLatin1(md5.result().toHex());
}

// The fake mirror on a thread of its own, so that serving does not share the event loop
// of the transfers it serves.
class MirrorThread
{
public:
    MirrorThread(const QString &root, const FakeHttpServer::Behaviour &plain)
    {
        QSemaphore ready;
        m_thread.reset(QThread::create([this, root, plain, &ready] {
            FakeHttpServer server(root);
            server.setBehaviour(remote, plain);
            server.setRangeBehaviour(remote, FakeHttpServer::Behaviour());
            m_listening = server.listen();
            m_url = server.baseUrl();
            m_server = &server;
            ready.release();
            QEventLoop loop; // ended by QThread::quit(), which ends every loop of the thread
            loop.exec();
            m_sent = server.bodyBytesSent();
            m_ranges = server.requestedRanges();
        }));
        m_thread->start();
        ready.acquire();
    }
    ~MirrorThread() { stop(); }

    // Ends the server; the figures below are final afterwards.
    void stop()
    {
        if (m_thread->isRunning()) {
            m_thread->quit();
            m_thread->wait();
        }
    }
    // While it runs: a figure read across threads, good enough to watch progress.
    qint64 sentSoFar() const
    {
        qint64 sent = 0;
        QMetaObject::invokeMethod(m_server, [&] { sent = m_server->bodyBytesSent(); }, Qt::BlockingQueuedConnection);
        return sent;
    }
    bool listening() const { return m_listening; }
    QString url() const { return m_url; }
    qint64 sent() const { return m_sent; }
    QList<QByteArray> ranges() const { return m_ranges; }

private:
    std::unique_ptr<QThread> m_thread;
    FakeHttpServer *m_server = nullptr;
    bool m_listening = false;
    QString m_url;
    qint64 m_sent = 0;
    QList<QByteArray> m_ranges;
};

// Runs the download stage for one file into dir/work; true when it finished.
bool runStage(const QString &dir, const QString &url, qint64 size, const QString &md5, int maxSpeed,
              qint64 *elapsedMs = nullptr)
{
    const QString ini = dir + QStringLiteral("/mirrors.ini");
    QFile mirrors(ini);
    if (!mirrors.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    mirrors.write("[mirrors]\nsize=1\n1\\mirror=m0\n[m0]\nurl=" + url.toUtf8() + "\n");
    mirrors.close();
    Mirrors pool;
    if (!pool.initDefault(ini, version))
        return false;
    Configuration configuration;
    configuration.m_clientVersion = version;
    configuration.m_clientType = QStringLiteral("client_linux_x86");
    configuration.m_tempDir = dir + QStringLiteral("/work");
    configuration.m_downloadStreams = 6;
    configuration.m_maxSpeed = maxSpeed;
    QDir().mkpath(configuration.m_tempDir);

    FileDownloadSpecification file;
    file.section = QStringLiteral("client");
    file.fileName = QStringLiteral("big.bin");
    file.md5 = md5;
    file.size = quint64(size);
    QList<FileDownloadSpecification> downloads{ file };
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy);
    DownloadFileListTaskSpecification stage(&downloads, &manager, &pool, &configuration, nullptr, 1.0);
    QObject::connect(&stage, &TaskSpecification::message, [](const QString &line) {
        std::fprintf(stderr, "  %s\n", qPrintable(line));
    });
    QEventLoop loop;
    QObject::connect(&stage, &TaskSpecification::finished, &loop, &QEventLoop::quit);
    QObject::connect(&stage, &TaskSpecification::canceled, &loop, &QEventLoop::quit);
    // The engine's one-second tick: idle and slow verdicts keep their meaning.
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&stage] {
        quint64 done = 0, total = 0, speed = 0;
        bool downloading = false;
        stage.timeTick(done, total, speed, downloading);
    });
    tick.start(1000);
    QElapsedTimer clock;
    clock.start();
    QTimer::singleShot(0, &stage, &TaskSpecification::execute);
    loop.exec();
    if (elapsedMs)
        *elapsedMs = clock.elapsed();
    return stage.state() == TaskSpecification::TaskFinished;
}

QString describe(const QList<QByteArray> &ranges)
{
    QStringList parts;
    for (const QByteArray &range : ranges)
        parts << (range.isEmpty() ? QStringLiteral("plain") : QString::fromLatin1(range));
    return parts.join(QStringLiteral(", "));
}

bool sameFile(const QString &a, const QString &b)
{
    return QFileInfo(a).size() == QFileInfo(b).size() && QFileInfo(b).size() > 0;
}

} // namespace

int main(int argc, char **argv)
{
    // As the program does: the same allocator settings for the same transfers.
    TransferBuffers::keepInHeap();
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 4)
        return fail(QStringLiteral("usage: see the head of bench/bench_resume.cpp"));
    const QString mode = args.at(1);
    const QString dir = QDir(args.at(2)).absolutePath();

    if (mode == QLatin1String("fetch")) {
        if (args.size() < 6)
            return fail(QStringLiteral("fetch needs dir url size md5"));
        return runStage(dir, args.at(3), args.at(4).toLongLong(), args.at(5), args.value(6).toInt()) ? 0 : 1;
    }

    const qint64 size = mode == QLatin1String("limit") ? args.at(3).toLongLong() * 1000 * 1000
                                                       : args.at(3).toLongLong() * 1024 * 1024;
    const QString source = dir + QStringLiteral("/mirror") + remote;
    std::fprintf(stderr, "making %lld bytes\n", static_cast<long long>(size));
    const QString md5 = makeFile(source, size);
    if (md5.isEmpty())
        return fail(QStringLiteral("cannot write %1").arg(source));
    const QString target = dir + QStringLiteral("/work/big.bin");
    QFile::remove(target);

    if (mode == QLatin1String("cut")) {
        // The first request is cut (connection reset) at half; ranges are served faithfully.
        MirrorThread mirror(dir + QStringLiteral("/mirror"), FakeHttpServer::Behaviour::resetAfter(size / 2));
        if (!mirror.listening())
            return fail(QStringLiteral("mirror does not listen"));
        qint64 ms = 0;
        const bool ok = runStage(dir, mirror.url(), size, md5, 0, &ms);
        mirror.stop();
        const double ratio = double(mirror.sent()) / double(size);
        std::printf("cut at half, run goes on: %s in %.1f s; requests %s; bytes served %lld = %.3f x the file "
                    "(target <= 1.05)\n",
                    ok ? "finished" : "FAILED", ms / 1000.0,
                    qPrintable(describe(mirror.ranges())),
                    static_cast<long long>(mirror.sent()), ratio);
        return ok && sameFile(source, target) && ratio <= 1.05 ? 0 : 1;
    }

    if (mode == QLatin1String("kill")) {
        MirrorThread mirror(dir + QStringLiteral("/mirror"), FakeHttpServer::Behaviour());
        if (!mirror.listening())
            return fail(QStringLiteral("mirror does not listen"));
        const QStringList childArgs{ QStringLiteral("fetch"), dir, mirror.url(), QString::number(size), md5 };
        QProcess first;
        first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        first.start(app.applicationFilePath(), childArgs);
        if (!first.waitForStarted())
            return fail(QStringLiteral("cannot start the first run"));
        // Killed once half of the file is on disk.
        QElapsedTimer clock;
        clock.start();
        while (QFileInfo(target).size() < size / 2 && first.state() == QProcess::Running && clock.elapsed() < 600000)
            QThread::msleep(5);
        ::kill(pid_t(first.processId()), SIGKILL);
        first.waitForFinished();
        const qint64 left = QFileInfo(target).size();
        const qint64 firstSent = mirror.sentSoFar();

        QProcess second;
        second.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        clock.restart();
        second.start(app.applicationFilePath(), childArgs);
        const bool finished = second.waitForFinished(600000) && second.exitCode() == 0;
        const qint64 ms = clock.elapsed();
        mirror.stop();
        const qint64 secondSent = mirror.sent() - firstSent;
        const double ratio = double(secondSent) / double(size);
        std::printf("killed at half (%lld bytes on disk), started again: %s in %.1f s; second run fetched %lld "
                    "= %.3f x the file (target <= 0.55)\n",
                    static_cast<long long>(left), finished ? "finished" : "FAILED", ms / 1000.0,
                    static_cast<long long>(secondSent), ratio);
        return finished && sameFile(source, target) && ratio <= 0.55 ? 0 : 1;
    }

    if (mode == QLatin1String("limit")) {
        const int kbps = args.value(4, QStringLiteral("5000")).toInt();
        MirrorThread mirror(dir + QStringLiteral("/mirror"), FakeHttpServer::Behaviour());
        if (!mirror.listening())
            return fail(QStringLiteral("mirror does not listen"));
        qint64 unlimitedMs = 0;
        const bool fast = runStage(dir, mirror.url(), size, md5, 0, &unlimitedMs);
        QFile::remove(target);
        qint64 ms = 0;
        const bool ok = runStage(dir, mirror.url(), size, md5, kbps, &ms);
        mirror.stop();
        const double expected = double(size) / (kbps * 1000.0);
        const double ratio = ms / 1000.0 / expected;
        std::printf("speed limit %d KB/s, %lld bytes: %s in %.2f s (unlimited: %.2f s); %.3f x the %.1f s the "
                    "limit gives (target 0.9-1.1)\n",
                    kbps, static_cast<long long>(size), ok && fast ? "finished" : "FAILED", ms / 1000.0,
                    unlimitedMs / 1000.0, ratio, expected);
        return ok && fast && ratio >= 0.9 && ratio <= 1.1 ? 0 : 1;
    }
    return fail(QStringLiteral("unknown mode %1").arg(mode));
}
