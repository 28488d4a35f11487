/*
 * Runs the UDP update server: parses and checks the command line, installs signal handling,
 * configures and starts an UpdateServer, then runs the Qt event loop. Usage errors exit with 2,
 * failures to set up signals or to start the server with 1. Signals are turned into bytes on a
 * pipe whose read end a socket notifier watches, so all reactions run on the main thread: SIGUSR1
 * logs the counters, SIGTERM and SIGINT log them and shut down. A one-minute timer logs the
 * counters as well, and the server's messages from its threads reach the same log.
 */
#include "updateserver.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QHostAddress>
#include <QSocketNotifier>
#include <QTextStream>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Each line goes to stderr with a local ISO 8601 timestamp; Qt::endl flushes it at once.
void logLine(const QString &text)
{
    QTextStream err(stderr);
    err << QDateTime::currentDateTime().toString(Qt::ISODate) << ' ' << text << Qt::endl;
}

// toUInt rejects signs and non-digits, and the range check rejects values that do not fit a port;
// e.g. "70000" fails, "2009" gives 2009.
bool parsePort(const QString &text, quint16 *port)
{
    bool ok = false;
    const uint value = text.toUInt(&ok);
    if (!ok || value > 65535)
        return false;
    *port = quint16(value);
    return true;
}

// Signals only write their number into a pipe; the event loop does the work,
// since almost nothing is safe inside a handler.
int signalPipe[2] = {-1, -1};

// Only async-signal-safe work happens here. errno is saved and restored because the handler can
// interrupt code that is about to read errno.
void onSignal(int number)
{
    const int saved = errno;
    const char byte = char(number);
    // The write end is non-blocking, so a full pipe makes this fail at once instead of stalling
    // the handler.
    if (::write(signalPipe[1], &byte, 1) < 0) {
        // A full pipe already holds a wake-up.
    }
    errno = saved;
}

bool watchSignals(const std::initializer_list<int> &numbers)
{
    // Non-blocking also on the read end, so the notifier's read never blocks; O_CLOEXEC keeps both
    // ends out of any child process.
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action = {};
    action.sa_handler = &onSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes system calls interrupted by these signals restart instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    for (const int number : numbers) {
        // A failure here makes main exit with 1, even if earlier handlers were already installed.
        if (::sigaction(number, &action, nullptr) != 0)
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("corvane-update-server"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Answers the Corvane updater's latest-version, news and banner requests over UDP\n"
        "from an INI settings file, which is read again whenever it changes. Replies to\n"
        "each network prefix are rate limited, so forged requests cannot turn the server\n"
        "against a third party. Counters go to the log every minute and on SIGUSR1."));
    parser.addHelpOption();
    parser.addPositionalArgument(QStringLiteral("settings"), QStringLiteral("The settings file (INI)."));
    const QCommandLineOption bindOption(QStringLiteral("bind"),
        QStringLiteral("Local address to listen on; may be given several times, e.g. once for 0.0.0.0 and "
                       "once for :: (default 127.0.0.1)."),
        QStringLiteral("address"));
    const QCommandLineOption versionPortOption(QStringLiteral("version-port"),
        QStringLiteral("Port of the versions and news service (default 17384)."),
        QStringLiteral("port"), QString::number(UpdateServer::DefaultVersionPort));
    const QCommandLineOption bannerPortOption(QStringLiteral("banner-port"),
        QStringLiteral("Port of the banner service (default 2009)."),
        QStringLiteral("port"), QString::number(UpdateServer::DefaultBannerPort));
    const QCommandLineOption threadsOption(QStringLiteral("threads"),
        QStringLiteral("Serving threads (default 0: one per processor core)."), QStringLiteral("n"),
        QStringLiteral("0"));
    // Default values and help texts come from the same Config, so the help shows what the limiter
    // uses.
    const ResponseRateLimiter::Config defaults;
    const QCommandLineOption rateOption(QStringLiteral("rate"),
        QStringLiteral("Replies per second to one network prefix (default %1; 0: no limit).").arg(defaults.rate),
        QStringLiteral("n"), QString::number(defaults.rate));
    const QCommandLineOption burstOption(QStringLiteral("burst"),
        QStringLiteral("Replies a quiet prefix may get at once (default %1).").arg(defaults.burst),
        QStringLiteral("n"), QString::number(defaults.burst));
    const QCommandLineOption prefix4Option(QStringLiteral("limit-ipv4-prefix"),
        QStringLiteral("Length of the IPv4 prefix that shares one limit (default %1).").arg(defaults.prefixV4),
        QStringLiteral("bits"), QString::number(defaults.prefixV4));
    const QCommandLineOption prefix6Option(QStringLiteral("limit-ipv6-prefix"),
        QStringLiteral("Length of the IPv6 prefix that shares one limit (default %1).").arg(defaults.prefixV6),
        QStringLiteral("bits"), QString::number(defaults.prefixV6));
    const QCommandLineOption tableOption(QStringLiteral("limit-table"),
        QStringLiteral("Prefixes tracked at most; the least recently seen make room (default %1).")
            .arg(defaults.maxPrefixes),
        QStringLiteral("n"), QString::number(defaults.maxPrefixes));
    const QCommandLineOption verboseOption(QStringLiteral("verbose"),
        QStringLiteral("Log every request."));
    parser.addOptions({bindOption, versionPortOption, bannerPortOption, threadsOption, rateOption, burstOption,
                       prefix4Option, prefix6Option, tableOption, verboseOption});
    parser.process(app);

    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 1) {
        logLine(QStringLiteral("error: exactly one settings file expected"));
        // showHelp prints the help and exits the process with the given code.
        parser.showHelp(2);
    }
    QList<QHostAddress> bindAddresses;
    // --bind may repeat; each value becomes one listening address.
    QStringList bindTexts = parser.values(bindOption);
    if (bindTexts.isEmpty())
        bindTexts.append(QStringLiteral("127.0.0.1"));
    for (const QString &text : std::as_const(bindTexts)) {
        // Only literal addresses parse; a host name gives a null address and exit code 2.
        const QHostAddress address(text);
        if (address.isNull()) {
            logLine(QStringLiteral("error: invalid bind address %1").arg(text));
            return 2;
        }
        bindAddresses.append(address);
    }
    quint16 versionPort = 0;
    quint16 bannerPort = 0;
    if (!parsePort(parser.value(versionPortOption), &versionPort)
        || !parsePort(parser.value(bannerPortOption), &bannerPort)) {
        logLine(QStringLiteral("error: invalid port"));
        return 2;
    }
    ResponseRateLimiter::Config limit;
    // Each element records whether the matching value below parsed as a number.
    bool ok[6];
    const int threads = parser.value(threadsOption).toInt(&ok[0]);
    limit.rate = parser.value(rateOption).toDouble(&ok[1]);
    limit.burst = parser.value(burstOption).toDouble(&ok[2]);
    limit.prefixV4 = parser.value(prefix4Option).toInt(&ok[3]);
    limit.prefixV6 = parser.value(prefix6Option).toInt(&ok[4]);
    limit.maxPrefixes = parser.value(tableOption).toInt(&ok[5]);
    // Written as !(x >= n) so that a NaN value fails too, since every comparison with NaN is
    // false. A rate of 0 is allowed and means no limit.
    if (!ok[0] || !ok[1] || !ok[2] || !ok[3] || !ok[4] || !ok[5] || threads < 0 || !(limit.rate >= 0)
        || !(limit.burst >= 1) || limit.prefixV4 < 0 || limit.prefixV4 > 32 || limit.prefixV6 < 0
        || limit.prefixV6 > 128 || limit.maxPrefixes < 1) {
        logLine(QStringLiteral("error: invalid thread count or limit (the burst must be at least 1)"));
        return 2;
    }

    // Before anything is announced, so that nobody can signal too early.
    if (!watchSignals({SIGUSR1, SIGTERM, SIGINT})) {
        logLine(QStringLiteral("error: cannot watch signals"));
        return 1;
    }

    UpdateServer server(positional.first());
    server.setVerbose(parser.isSet(verboseOption));
    server.setThreadCount(threads);
    server.setRateLimit(limit);
    // Queued to this thread: the serving threads emit too.
    QObject::connect(&server, &UpdateServer::message, &app, &logLine);
    QString error;
    // Starting can fail, for instance when an address cannot be bound; the error is logged and the
    // exit code is 1.
    if (!server.start(bindAddresses, versionPort, bannerPort, &error)) {
        logLine(QStringLiteral("error: %1").arg(error));
        return 1;
    }
    QStringList bound;
    for (const QHostAddress &address : std::as_const(bindAddresses))
        bound.append(address.toString());
    logLine(QStringLiteral("listening on %1: versions and news on port %2, banner on port %3")
                .arg(bound.join(QStringLiteral(", "))).arg(server.versionPort()).arg(server.bannerPort()));
    // With a rate of 0 the limiter lets everything through, so the limit details are left out.
    logLine(limit.rate > 0
                ? QStringLiteral("%1 threads; replies limited to %2 per second, bursts of %3, per /%4 (IPv4) "
                                 "and /%5 (IPv6)")
                      .arg(server.threadCount()).arg(limit.rate).arg(limit.burst).arg(limit.prefixV4)
                      .arg(limit.prefixV6)
                : QStringLiteral("%1 threads; replies not limited").arg(server.threadCount()));

    // Fires when the handler has written a byte to the pipe.
    QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [&] {
        char numbers[16];
        // Reads at most 16 pending signal bytes; any left over keep the pipe readable, so the
        // notifier fires again for them.
        const ssize_t count = ::read(signalPipe[0], numbers, sizeof(numbers));
        // Each byte logs the counters. The first byte that is not SIGUSR1 stops the server and
        // quits, and the bytes after it are dropped. For example, SIGUSR1 then SIGTERM logs the
        // counters twice, then quits.
        for (ssize_t i = 0; i < count; ++i) {
            logLine(server.countersText());
            if (numbers[i] != SIGUSR1) {
                server.stop();
                app.quit();
                return;
            }
        }
    });
    QTimer minute;
    QObject::connect(&minute, &QTimer::timeout, &app, [&] { logLine(server.countersText()); });
    minute.start(60 * 1000);
    // exec returns once app.quit() has run from the signal handler lambda.
    return app.exec();
}
