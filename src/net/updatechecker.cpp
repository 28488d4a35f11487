/*
 * Queries the update server with two UDP exchanges on one connected socket. Request '3' is
 * answered by comma-separated version#label entries, and request '*' by the news text. Each send
 * is followed by a blocking receive bounded by SO_RCVTIMEO. Any failure makes readFromServer
 * return false and keeps what was parsed so far. A scope guard closes the socket on every path.
 */
#include "updatechecker.h"

#include <QStringList>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#ifndef CORVANE_UPDATE_SERVER_HOST
// Without a build-time host, queries go to the local machine.
#define CORVANE_UPDATE_SERVER_HOST "localhost"
#endif

namespace {
const int VersionsBufferSize = 512;
const int NewsBufferSize = 4096;

// Latin-1 text of a datagram: at most limit bytes, ending at the first zero byte.
QString datagramText(const QByteArray &datagram, int limit)
{
    const int size = qMin(datagram.size(), limit);
    // qstrnlen stops at the first zero byte or at size: a reply "1.2\0junk" gives "1.2".
    return QString::fromLatin1(datagram.constData(), int(qstrnlen(datagram.constData(), size_t(size))));
}

class SocketCloser
{
public:
    explicit SocketCloser(int fd) : m_fd(fd) {}
    // Closes the socket on every return path of readFromServer once it exists.
    ~SocketCloser() { ::close(m_fd); }
    SocketCloser(const SocketCloser &) = delete;
    SocketCloser &operator=(const SocketCloser &) = delete;

private:
    int m_fd;
};

bool sendRequest(int fd, const sockaddr_in &address, char request)
{
    // Two bytes: the request character and a terminating zero.
    const char datagram[2] = {request, '\0'};
    ssize_t sent;
    do {
        sent = ::sendto(fd, datagram, sizeof datagram, 0,
                        reinterpret_cast<const sockaddr *>(&address), sizeof address);
    } while (sent < 0 && errno == EINTR);
    return sent >= 1;
}

// One datagram, at most bufferSize - 1 bytes of it; false on error or time-out.
bool receiveReply(int fd, int bufferSize, QByteArray &reply)
{
    reply.resize(bufferSize);
    ssize_t received;
    do {
        // At most bufferSize - 1 bytes of one datagram; on a datagram socket the rest of a longer
        // datagram is lost.
        received = ::recv(fd, reply.data(), size_t(bufferSize - 1), 0);
    } while (received < 0 && errno == EINTR);
    if (received < 0)
        return false;
    // Shrinks to what arrived, so an empty datagram gives an empty reply and true.
    reply.resize(int(received));
    return true;
}
}

UpdateChecker::UpdateChecker()
    : UpdateChecker(defaultServerHost(), DefaultPort)
{
}

UpdateChecker::UpdateChecker(const QByteArray &host, quint16 port, int receiveTimeoutMs)
    : m_host(host)
    , m_port(port)
    , m_receiveTimeoutMs(receiveTimeoutMs)
{
}

bool UpdateChecker::checkUpdate()
{
    return readFromServer();
}

bool UpdateChecker::readFromServer()
{
    // A retry after a partial failure starts over: appended to the last answer, entry k
    // would no longer be channel k's version.
    m_channelVersions.clear();
    const int fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0)
        return false;
    SocketCloser closer(fd);

    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo *results = nullptr;
    if (::getaddrinfo(m_host.constData(), nullptr, &hints, &results) != 0 || !results)
        return false;
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    // Copies no more than both sizes allow; family and port are then set explicitly, since
    // getaddrinfo was given no service.
    std::memcpy(&address, results->ai_addr, qMin(sizeof address, size_t(results->ai_addrlen)));
    address.sin_family = AF_INET;
    address.sin_port = htons(m_port);
    ::freeaddrinfo(results);

    // A connected datagram socket receives only from the address it connected to:
    // a datagram that another host or local user sends to our port is dropped.
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        return false;

    if (!sendRequest(fd, address, '3'))
        return false;

    // A zero time value would mean "wait forever".
    const int timeoutMs = qMax(1, m_receiveTimeoutMs);
    timeval timeout;
    // 5000 ms gives 5 s and 0 µs; 1500 ms gives 1 s and 500000 µs.
    timeout.tv_sec = timeoutMs / 1000;
    timeout.tv_usec = (timeoutMs % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    QByteArray reply;
    if (!receiveReply(fd, VersionsBufferSize, reply))
        return false;
    // Appended to the list cleared at the start, so it holds this reply's entries only.
    m_channelVersions += parseVersionReply(reply);

    if (!sendRequest(fd, address, '*'))
        return false;
    if (!receiveReply(fd, NewsBufferSize, reply))
        return false;
    // reply is reused: receiveReply resized it to the news buffer first.
    m_newsText = parseNewsReply(reply);
    return true;
}

QPair<QString, QString> UpdateChecker::getClientVersionByChannel(UpdateChannel channel) const
{
    const int index = int(channel);
    // Stable, Beta and Alpha read entries 0, 1 and 2 of the reply.
    if (index < 0 || index >= m_channelVersions.size())
        return qMakePair(QString(), QString());
    return m_channelVersions.at(index);
}

QList<QPair<QString, QString> > UpdateChecker::parseVersionReply(const QByteArray &datagram)
{
    QList<QPair<QString, QString> > entries;
    // Each part is split at its first '#': "2.1#beta,2.0" gives ("2.1", "beta") and ("2.0", null).
    // An empty reply still yields one pair: empty text and a null label.
    const QStringList parts = datagramText(datagram, VersionsBufferSize - 1).split(QLatin1Char(','));
    for (const QString &part : parts) {
        const int hash = part.indexOf(QLatin1Char('#'));
        if (hash < 0)
            entries.append(qMakePair(part, QString()));
        else
            entries.append(qMakePair(part.left(hash), part.mid(hash + 1)));
    }
    return entries;
}

QString UpdateChecker::parseNewsReply(const QByteArray &datagram)
{
    return datagramText(datagram, NewsBufferSize - 1);
}

QByteArray UpdateChecker::defaultServerHost()
{
    return QByteArray(CORVANE_UPDATE_SERVER_HOST);
}
