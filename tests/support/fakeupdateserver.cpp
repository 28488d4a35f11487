/*
 * A datagram server on the loopback address that runs its own thread. The constructor binds a
 * socket to a port the kernel picks and starts run(); the destructor raises m_stop, joins the
 * thread and only then closes the socket. The setters and readers share the reply maps, counters
 * and request log with run() under m_mutex. Each datagram is recorded, may first draw a forged
 * datagram from a separate socket, and is answered with its mapped replies unless it is ignored or
 * the answer limit is used up.
 */
#include "fakeupdateserver.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

FakeUpdateServer::FakeUpdateServer()
{
    // On any failure m_fd stays -1 and no thread starts, so isListening() is false and the
    // destructor has nothing to join or close.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0)
        return;
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname() then writes the chosen port back
    // into address.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        ::close(fd);
        return;
    }
    m_fd = fd;
    m_port = ntohs(address.sin_port);
    // Started last, so run() sees m_fd and m_port already set.
    m_thread = std::thread([this] { run(); });
}

FakeUpdateServer::~FakeUpdateServer()
{
    // The 20 ms poll timeout in run() bounds how long join() waits for the loop to see the flag.
    // The socket is closed only after the join, so the thread never polls a closed descriptor.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_fd >= 0)
        ::close(m_fd);
}

void FakeUpdateServer::setReply(const QByteArray &request, const QByteArray &reply)
{
    setReplies(request, QList<QByteArray>{reply});
}

void FakeUpdateServer::setReplies(const QByteArray &request, const QList<QByteArray> &replies)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Replaces any earlier list for the same request. An empty list still makes the request known:
    // it is counted in m_answered, but nothing is sent.
    m_replies[request] = replies;
}

void FakeUpdateServer::setIgnoreFirst(int n)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ignoreFirst = n;
}

void FakeUpdateServer::setAnswerLimit(int n)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answerLimit = n;
}

void FakeUpdateServer::setForgedReply(const QByteArray &request, const QByteArray &forged)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_forged[request] = forged;
}

int FakeUpdateServer::requestCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests.size();
}

QList<QByteArray> FakeUpdateServer::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

void FakeUpdateServer::run()
{
    // Large enough for any datagram, so recorded requests are never cut.
    QByteArray buffer(65536, '\0');
    while (!m_stop) {
        pollfd waiting;
        waiting.fd = m_fd;
        waiting.events = POLLIN;
        waiting.revents = 0;
        // Timeouts (0) and errors (<0) both go back to re-check m_stop.
        if (::poll(&waiting, 1, 20) <= 0)
            continue;
        sockaddr_in sender;
        socklen_t senderLength = sizeof sender;
        const ssize_t received = ::recvfrom(m_fd, buffer.data(), size_t(buffer.size()), 0,
                                            reinterpret_cast<sockaddr *>(&sender), &senderLength);
        if (received < 0)
            continue;
        const QByteArray request = buffer.left(int(received));

        QList<QByteArray> replies;
        QByteArray forged;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Looked up before the silence decision, so a forged datagram goes out even for
            // ignored or unknown requests.
            forged = m_forged.value(request);
            m_requests.append(request);
            const int index = m_requests.size() - 1;
            // index is zero-based. With m_ignoreFirst 2, requests 0 and 1 stay silent and request
            // 2 is the first answered. Ignored requests do not count towards m_answered; with a
            // limit of 1, every request after the first answered one is silent.
            const bool silent = index < m_ignoreFirst
                                || (m_answerLimit >= 0 && m_answered >= m_answerLimit)
                                || !m_replies.contains(request);
            if (!silent) {
                ++m_answered;
                replies = m_replies.value(request);
            }
        }
        if (!forged.isEmpty()) {
            // A fresh unbound socket gets its own ephemeral port when it sends, so the datagram
            // comes from a port other than m_port.
            const int stranger = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
            if (stranger >= 0) {
                ::sendto(stranger, forged.constData(), size_t(forged.size()), 0,
                         reinterpret_cast<const sockaddr *>(&sender), senderLength);
                ::close(stranger);
            }
        }
        // Sent outside the lock, in list order, to the address the request came from.
        for (const QByteArray &reply : replies)
            ::sendto(m_fd, reply.constData(), size_t(reply.size()), 0,
                     reinterpret_cast<const sockaddr *>(&sender), senderLength);
    }
}
