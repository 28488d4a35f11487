/*
 * Serves the two UDP services on worker threads, each worker owning one port-sharing socket per
 * address and service plus an eventfd that wakes it for shutdown. start reads the settings, probes
 * and binds the ports through bindAll, then runs serveLoop on every worker. serveLoop polls its
 * sockets and passes readable ones to serveBatch, which receives with recvmmsg, picks an answer
 * with answerFor, consults the rate limiter and sends with sendmmsg. The answers live in one
 * shared Replies snapshot under m_settingsMutex that currentReplies refreshes from the file before
 * each batch. stop wakes and joins every thread before closing the sockets, and the per-worker
 * counters are summed when read.
 */
#include "updateserver.h"

#include <QDateTime>
#include <QFile>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {
// File time stamps are coarser than the clock; a file changed less than this
// long before it was read may change again without a new time stamp.
const qint64 TimeStampSlackNs = 2000LL * 1000 * 1000;
// Datagrams taken from a socket per system call.
const int Batch = 64;
// Batches served from one socket before the others get their turn.
const int BatchesPerTurn = 16;

// Indexes Worker::counters, with CounterCount as the array size; a malformed request bumps both
// Ignored and MalformedCounter.
enum Counter { Answered, Limited, Ignored, MalformedCounter, CounterCount };

qint64 nanoseconds(const timespec &t)
{
    // tv_sec 2 and tv_nsec 5 give 2000000005.
    return qint64(t.tv_sec) * 1000000000 + t.tv_nsec;
}

QString endpointText(const sockaddr_storage &address)
{
    // Zero-filled, so an address family other than IPv4 or IPv6 prints as an empty address with
    // port 0.
    char text[INET6_ADDRSTRLEN] = {};
    quint16 port = 0;
    if (address.ss_family == AF_INET) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(&address);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
        port = ntohs(v4->sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&address);
        inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
        port = ntohs(v6->sin6_port);
    }
    return QStringLiteral("%1:%2").arg(QLatin1String(text)).arg(port);
}

// Gives 0 for any other family; serveBatch treats a source port of 0 as malformed and never
// answers it.
quint16 sourcePort(const sockaddr_storage &address)
{
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in *>(&address)->sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 *>(&address)->sin6_port);
    return 0;
}

// Any address that is not IPv4 is filled in as IPv6; bindAll rejects other protocols before
// calling. QString::toUInt yields 0 for a scope that is not a number. The returned length is what
// bind needs for the family.
socklen_t toSockaddr(const QHostAddress &address, quint16 port, sockaddr_storage *out)
{
    std::memset(out, 0, sizeof(*out));
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        auto *v4 = reinterpret_cast<sockaddr_in *>(out);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        v4->sin_addr.s_addr = htonl(address.toIPv4Address());
        return sizeof(sockaddr_in);
    }
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(out);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    std::memcpy(&v6->sin6_addr, bytes.c, 16);
    v6->sin6_scope_id = address.scopeId().toUInt();
    return sizeof(sockaddr_in6);
}

} // namespace

// The answers in force, built once per settings read.
struct UpdateServer::Replies
{
    // Kept beside the encoded replies so settings() returns exactly what they were built from.
    ServerSettings settings;
    QByteArray versions;
    QByteArray news;
    QByteArray banner;
};

// One per serving thread; its sockets and eventfd are closed when it is destroyed, which also
// covers sockets from a bindAll that failed partway.
struct UpdateServer::Worker
{
    struct Listener
    {
        int fd;
        Service service;
    };
    std::vector<Listener> listeners;
    int wakeFd = -1;
    std::thread thread;
    // Each thread counts on its own cache line.
    alignas(64) std::atomic<qint64> counters[CounterCount] = {};

    ~Worker()
    {
        for (const Listener &l : listeners)
            ::close(l.fd);
        if (wakeFd >= 0)
            ::close(wakeFd);
    }
};

UpdateServer::UpdateServer(const QString &settingsPath, QObject *parent)
    : QObject(parent)
    , m_settingsPath(settingsPath)
    , m_threadCount(0)
    , m_verbose(false)
    , m_versionPort(0)
    , m_bannerPort(0)
    , m_loaded(false)
    , m_size(-1)
    , m_modifiedNs(0)
    , m_changedNs(0)
    , m_inode(0)
    , m_recentRead(false)
    , m_loads(0)
{
}

UpdateServer::~UpdateServer()
{
    stop();
}

bool UpdateServer::start(const QHostAddress &bindAddress, quint16 versionPort, quint16 bannerPort,
                         QString *error)
{
    return start(QList<QHostAddress>{bindAddress}, versionPort, bannerPort, error);
}

bool UpdateServer::start(const QList<QHostAddress> &bindAddresses, quint16 versionPort, quint16 bannerPort,
                         QString *error)
{
    // Stopping and clearing first keeps a second start from leaving old threads or sockets behind;
    // destroying the Workers closes their eventfds.
    stop();
    m_workers.clear();
    QStringList messages;
    bool loaded;
    {
        std::lock_guard<std::mutex> lock(m_settingsMutex);
        loaded = load(error, &messages);
    }
    // Emitted after the lock is released, so a receiver may call settings() without deadlocking.
    for (const QString &text : std::as_const(messages))
        emit message(text);
    if (!loaded)
        return false;
    if (bindAddresses.isEmpty()) {
        if (error)
            *error = QStringLiteral("no address to listen on");
        return false;
    }
    // hardware_concurrency may report 0, which qBound raises to 1; at most 256 threads are
    // started.
    int threads = m_threadCount > 0 ? m_threadCount : int(std::thread::hardware_concurrency());
    threads = qBound(1, threads, 256);
    for (int t = 0; t < threads; ++t) {
        m_workers.emplace_back(new Worker);
        m_workers.back()->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    // All addresses for the version service are bound before any banner socket. When a port is 0,
    // bindAll writes back the chosen one, so later addresses reuse it. On failure, clearing the
    // workers closes every socket already bound.
    if (!bindAll(bindAddresses, &versionPort, VersionService, threads, error)
        || !bindAll(bindAddresses, &bannerPort, BannerService, threads, error)) {
        m_workers.clear();
        return false;
    }
    m_versionPort = versionPort;
    m_bannerPort = bannerPort;
    // Rebuilt at each start with the current config and clock, and created before the threads
    // because serveBatch calls it.
    m_limiter.reset(new ResponseRateLimiter(m_limitConfig, m_clock));
    for (auto &worker : m_workers) {
        Worker *w = worker.get();
        // The lambda captures this, so the threads must be joined before the server goes away; the
        // destructor does that through stop.
        w->thread = std::thread([this, w] { serveLoop(w); });
    }
    return true;
}

// Binds one socket per thread on each address. A probe without port sharing
// comes first: it fails when anyone (another server included) holds the port,
// which sharing would otherwise hide, and it picks the port when 0 is asked.
bool UpdateServer::bindAll(const QList<QHostAddress> &addresses, quint16 *port, Service service, int threads,
                           QString *error)
{
    for (const QHostAddress &address : addresses) {
        const auto fail = [&](const char *what) {
            if (error)
                *error = QStringLiteral("cannot listen on %1 port %2: %3 (%4)")
                             .arg(address.toString()).arg(*port).arg(QString::fromLocal8Bit(std::strerror(errno)),
                                                                     QLatin1String(what));
            return false;
        };
        const bool v6 = address.protocol() == QAbstractSocket::IPv6Protocol;
        if (address.isNull() || (!v6 && address.protocol() != QAbstractSocket::IPv4Protocol)) {
            // Setting errno lets fail report the rejection through strerror like the system call
            // failures.
            errno = EINVAL;
            return fail("address");
        }
        const int family = v6 ? AF_INET6 : AF_INET;
        const auto openSocket = [&](bool share) {
            const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            const int one = 1;
            if (fd >= 0 && share) {
                ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
                // A deeper queue rides out a flood's bursts without dropping the
                // updaters' requests behind it (the system caps the size).
                const int queue = 4 * 1024 * 1024;
                ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &queue, sizeof(queue));
            }
            // "::" serves IPv6 only; IPv4 gets its own --bind.
            if (fd >= 0 && v6)
                ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
            return fd;
        };

        sockaddr_storage local;
        socklen_t length = toSockaddr(address, *port, &local);
        // Bound without SO_REUSEPORT, so the bind fails if any other socket holds the port, even
        // one that shares.
        const int probe = openSocket(false);
        if (probe < 0)
            return fail("socket");
        if (::bind(probe, reinterpret_cast<sockaddr *>(&local), length) != 0) {
            // close may change errno; restoring it lets fail report the bind error.
            const int saved = errno;
            ::close(probe);
            errno = saved;
            return fail("bind");
        }
        // Asked for port 0, the system picks one, say 40000; *port becomes 40000, local is
        // rebuilt, and every shared socket and every later address binds 40000 explicitly.
        if (*port == 0) {
            sockaddr_storage bound;
            socklen_t boundLength = sizeof(bound);
            ::getsockname(probe, reinterpret_cast<sockaddr *>(&bound), &boundLength);
            *port = sourcePort(bound);
            length = toSockaddr(address, *port, &local);
        }
        ::close(probe);

        // The probe is closed before this loop, since it would otherwise hold the port; socket t
        // goes to worker t, so each worker gets one socket per address and service.
        for (int t = 0; t < threads; ++t) {
            const int fd = openSocket(true);
            if (fd < 0)
                return fail("socket");
            if (::bind(fd, reinterpret_cast<sockaddr *>(&local), length) != 0) {
                const int saved = errno;
                ::close(fd);
                errno = saved;
                return fail("bind");
            }
            m_workers[size_t(t)]->listeners.push_back({fd, service});
        }
    }
    return true;
}

void UpdateServer::stop()
{
    for (auto &worker : m_workers) {
        const quint64 one = 1;
        // Every eventfd is signalled before any join, so all threads wake together instead of one
        // after another.
        if (::write(worker->wakeFd, &one, sizeof(one)) < 0) {
            // The counter cannot overflow from one write; nothing to do.
        }
    }
    for (auto &worker : m_workers) {
        if (worker->thread.joinable())
            worker->thread.join();
    }
    // Counters survive a stop for a last report; sockets close here.
    for (auto &worker : m_workers) {
        // The threads are joined, so no one polls these fds any more; clearing the list keeps the
        // Worker destructor from closing them a second time.
        for (const Worker::Listener &l : worker->listeners)
            ::close(l.fd);
        worker->listeners.clear();
    }
}

bool UpdateServer::load(QString *error, QStringList *messages)
{
    const QByteArray path = QFile::encodeName(m_settingsPath);
    struct stat info;
    QFile file(m_settingsPath);
    if (::stat(path.constData(), &info) != 0 || !S_ISREG(info.st_mode) || !file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = QStringLiteral("cannot read settings file %1").arg(m_settingsPath);
        return false;
    }
    // Reading one byte past the limit detects a file that grew after stat.
    const QByteArray content = file.read(MaxSettingsSize + 1);
    if (info.st_size > MaxSettingsSize || content.size() > MaxSettingsSize) {
        if (error)
            *error = QStringLiteral("settings file %1 is larger than %2 bytes")
                         .arg(m_settingsPath).arg(MaxSettingsSize);
        return false;
    }

    // The stamps are stored before the content comparison, so an unchanged rewrite still updates
    // them and stops reloadIfChanged from reading again.
    m_size = info.st_size;
    m_modifiedNs = nanoseconds(info.st_mtim);
    m_changedNs = nanoseconds(info.st_ctim);
    m_inode = info.st_ino;
    // A file changed 0.5 s before the read gives 500000000 ns, under the 2000000000 ns slack, so
    // m_recentRead is set and the next check reads again even if the stamps match.
    m_recentRead = QDateTime::currentMSecsSinceEpoch() * 1000000 - qMax(m_modifiedNs, m_changedNs)
        < TimeStampSlackNs;
    ++m_loads;
    // Identical content keeps the current Replies and logs nothing, though m_loads still counts
    // the read.
    if (m_loaded && content == m_content)
        return true;

    QStringList warnings;
    // Built fully before being published; threads holding the old pointer keep a consistent set,
    // and no Replies changes once shared.
    auto replies = std::make_shared<Replies>();
    replies->settings = ServerSettings::parse(content, &warnings);
    replies->versions = replies->settings.versionsReply();
    replies->news = replies->settings.newsReply();
    replies->banner = replies->settings.bannerReply();
    m_replies = std::move(replies);
    m_content = content;
    m_loaded = true;

    messages->append(QStringLiteral("settings read from %1").arg(m_settingsPath));
    for (const QString &warning : std::as_const(warnings))
        messages->append(QStringLiteral("warning: %1: %2").arg(m_settingsPath, warning));
    return true;
}

void UpdateServer::reloadIfChanged()
{
    QStringList messages;
    {
        std::lock_guard<std::mutex> lock(m_settingsMutex);
        struct stat info;
        // A missing or non-regular file returns quietly and the settings in force stay.
        if (::stat(QFile::encodeName(m_settingsPath).constData(), &info) != 0 || !S_ISREG(info.st_mode))
            return;
        // A different inode catches a file replaced by rename even when size and stamps happen to
        // match.
        const bool changed = !m_loaded || m_recentRead || info.st_size != m_size || info.st_ino != m_inode
            || nanoseconds(info.st_mtim) != m_modifiedNs || nanoseconds(info.st_ctim) != m_changedNs;
        if (!changed)
            return;
        QString error;
        // A failed load returns before storing new stamps, so the next call tries again.
        if (!load(&error, &messages))
            messages.append(QStringLiteral("warning: %1; keeping the settings in force").arg(error));
    }
    // Outside the lock: a receiver may well ask for the settings.
    for (const QString &text : std::as_const(messages))
        emit message(text);
}

std::shared_ptr<const UpdateServer::Replies> UpdateServer::currentReplies()
{
    // Runs before every batch on every thread, so each batch costs a stat of the file.
    reloadIfChanged();
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    return m_replies;
}

ServerSettings UpdateServer::settings() const
{
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    // Before the first successful load this is a default ServerSettings.
    return m_replies ? m_replies->settings : ServerSettings();
}

// On Reply, *reply points into replies and is valid only while that object lives. Silent is only
// for a valid banner request with no banner; everything else is Malformed. "3" or "3" plus a zero
// byte selects versions, "*" selects news, and "3x" is malformed. The banner request must be
// exactly the two bytes, with no terminator.
UpdateServer::Outcome UpdateServer::answerFor(Service service, const char *request, int size,
                                              const Replies &replies, const QByteArray **reply)
{
    // Each request may carry one terminating zero byte.
    const bool zero = size == 2 && request[1] == '\0';
    if (service == VersionService) {
        if ((size == 1 || zero) && request[0] == '3') {
            *reply = &replies.versions;
            return Reply;
        }
        if ((size == 1 || zero) && request[0] == '*') {
            *reply = &replies.news;
            return Reply;
        }
        return Malformed;
    }
    if (size == 2 && request[0] == '\x01' && request[1] == '\x01') {
        // No banner configured: stay silent.
        if (replies.banner.isEmpty())
            return Silent;
        *reply = &replies.banner;
        return Reply;
    }
    return Malformed;
}

void UpdateServer::serveLoop(Worker *worker)
{
    std::vector<pollfd> fds;
    for (const Worker::Listener &l : worker->listeners)
        fds.push_back({l.fd, POLLIN, 0});
    fds.push_back({worker->wakeFd, POLLIN, 0});
    for (;;) {
        if (::poll(fds.data(), nfds_t(fds.size()), -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // The wake fd is checked before the sockets, so stop takes effect even with datagrams
        // pending; any poll error other than EINTR also ends the thread.
        if (fds.back().revents)
            return;
        // fds was built in the order of listeners, so index i matches listeners[i].
        for (size_t i = 0; i + 1 < fds.size(); ++i) {
            if (fds[i].revents)
                serveBatch(worker, worker->listeners[i].fd, worker->listeners[i].service);
        }
    }
}

// Serves at most BatchesPerTurn batches of Batch datagrams, 1024 in all, before returning so the
// worker's other sockets are polled; everything lives on the stack.
void UpdateServer::serveBatch(Worker *worker, int fd, Service service)
{
    char buffers[Batch][MaxRequestSize];
    sockaddr_storage sources[Batch];
    iovec in[Batch];
    mmsghdr received[Batch];
    iovec out[Batch];
    mmsghdr replies[Batch];

    for (int turn = 0; turn < BatchesPerTurn; ++turn) {
        // recvmmsg writes back msg_namelen, msg_flags and msg_len, so the headers are reset before
        // every call.
        std::memset(received, 0, sizeof(received));
        for (int i = 0; i < Batch; ++i) {
            in[i] = {buffers[i], MaxRequestSize};
            received[i].msg_hdr.msg_name = &sources[i];
            received[i].msg_hdr.msg_namelen = sizeof(sources[i]);
            received[i].msg_hdr.msg_iov = &in[i];
            received[i].msg_hdr.msg_iovlen = 1;
        }
        const int count = ::recvmmsg(fd, received, Batch, MSG_DONTWAIT, nullptr);
        // With MSG_DONTWAIT an empty queue returns an error here, which ends the turn.
        if (count <= 0)
            return;

        // Held for the whole batch, so a reload meanwhile does not pull the
        // answers from under the replies being sent.
        const std::shared_ptr<const Replies> current = currentReplies();
        int toSend = 0;
        for (int i = 0; i < count; ++i) {
            const msghdr &header = received[i].msg_hdr;
            const int size = int(received[i].msg_len);
            // A truncated datagram was longer than any request.
            const bool oversized = (header.msg_flags & MSG_TRUNC) || size > MaxRequestSize;
            const QByteArray *reply = nullptr;
            const Outcome outcome = oversized || sourcePort(sources[i]) == 0
                ? Malformed
                : answerFor(service, buffers[i], size, *current, &reply);
            // Silent and Malformed both count as Ignored; only Malformed bumps the malformed
            // counter too.
            if (outcome != Reply) {
                ++worker->counters[Ignored];
                if (outcome == Malformed)
                    ++worker->counters[MalformedCounter];
                if (m_verbose)
                    emit message(QStringLiteral("ignored %1 bytes from %2").arg(size).arg(endpointText(sources[i])));
                continue;
            }
            // The limiter is asked only for requests that would get an answer, so ignored
            // datagrams use none of the sender's allowance.
            if (!m_limiter->allow(reinterpret_cast<const sockaddr *>(&sources[i]))) {
                ++worker->counters[Limited];
                if (m_verbose)
                    emit message(QStringLiteral("limited %1").arg(endpointText(sources[i])));
                continue;
            }
            // reply points into *current, which stays alive until the send loop ends; the
            // const_cast only suits iovec's type.
            out[toSend] = {const_cast<char *>(reply->constData()), size_t(reply->size())};
            std::memset(&replies[toSend], 0, sizeof(replies[toSend]));
            replies[toSend].msg_hdr.msg_name = &sources[i];
            // The sender's address and the length received with it serve as the destination.
            replies[toSend].msg_hdr.msg_namelen = header.msg_namelen;
            replies[toSend].msg_hdr.msg_iov = &out[toSend];
            replies[toSend].msg_hdr.msg_iovlen = 1;
            if (m_verbose)
                emit message(QStringLiteral("answered %1 bytes to %2").arg(reply->size()).arg(endpointText(sources[i])));
            ++toSend;
        }

        int sent = 0;
        int waits = 0;
        // At most three 10 ms waits per batch; after that, replies still unsent are dropped.
        while (sent < toSend) {
            const int n = ::sendmmsg(fd, replies + sent, unsigned(toSend - sent), 0);
            if (n > 0) {
                sent += n;
                worker->counters[Answered] += n;
            } else if ((errno == EAGAIN || errno == ENOBUFS) && waits < 3) {
                // The send queue is full: give it a moment, then drop the rest
                // rather than fall behind on receiving.
                pollfd writable{fd, POLLOUT, 0};
                ::poll(&writable, 1, 10);
                ++waits;
            } else if (errno == EINTR) {
                continue;
            } else if (errno == EAGAIN || errno == ENOBUFS) {
                break;
            } else {
                // This one destination cannot be sent to; go on with the others.
                ++sent;
            }
        }
        // Fewer than Batch datagrams means the queue was drained, so the worker goes back to poll.
        if (count < Batch)
            return;
    }
}

qint64 UpdateServer::sum(int counter) const
{
    qint64 total = 0;
    // Loads are relaxed, so a total may miss increments still in flight on other threads.
    for (const auto &worker : m_workers)
        total += worker->counters[counter].load(std::memory_order_relaxed);
    return total;
}

qint64 UpdateServer::answeredCount() const { return sum(Answered); }
qint64 UpdateServer::limitedCount() const { return sum(Limited); }
qint64 UpdateServer::ignoredCount() const { return sum(Ignored); }
qint64 UpdateServer::malformedCount() const { return sum(MalformedCounter); }

int UpdateServer::loadCount() const
{
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    return m_loads;
}

QString UpdateServer::countersText() const
{
    // Subtracting malformed from ignored leaves the Silent outcomes: valid banner requests while
    // no banner is set.
    return QStringLiteral("requests since start: answered %1, limited %2, malformed %3, banner not set %4")
        .arg(answeredCount()).arg(limitedCount()).arg(malformedCount()).arg(ignoredCount() - malformedCount());
}
