/*
 * Asks the banner service over UDP for the picture and click address to show. run() resolves the
 * server name, and onResolved() takes its first IPv4 address and sends the request, which starts
 * the wait in m_timer. timerEvent() resends after the first time-out and stops waiting at later
 * ones. onReadyRead() takes the first datagram from the server's address and port, stops the wait,
 * and emits bannerFound if it parses.
 */
#include "banner.h"

#include "updatechecker.h"

#include <QTimerEvent>

static const char request[2] = {0x01, 0x01};

Banner::Banner(QObject *parent)
    : Banner(QString::fromLatin1(UpdateChecker::defaultServerHost()), DefaultPort, parent)
{
}

Banner::Banner(const QString &server, quint16 port, QObject *parent)
    : QObject(parent)
    , m_server(server)
    , m_port(port)
    , m_socket(new QUdpSocket(this))
    , m_tries(0)
    , m_retryInterval(5000)
{
    m_socket->bind(QHostAddress(QHostAddress::AnyIPv4), 0);
    connect(m_socket, &QUdpSocket::readyRead, this, &Banner::onReadyRead);
    connect(m_socket, &QAbstractSocket::errorOccurred, this, &Banner::onError);
}

void Banner::run()
{
    QHostInfo::lookupHost(m_server, this, &Banner::onResolved);
}

void Banner::sendRequest()
{
    // A failed send stops the wait, so no resend follows and isWaiting() turns false.
    if (m_socket->writeDatagram(request, sizeof(request), m_address, m_port) == -1)
        m_timer.stop();
    else
        m_timer.start(m_retryInterval, this);
}

bool Banner::parseReply(const QByteArray &datagram, QString *bannerUrl, QString *clickUrl)
{
    // Bytes past 1024 are cut off and the rest is read as Latin-1; "a,b" gives picture a and click
    // address b, while "a" or "a,b,c" is refused.
    const QString text = QString::fromLatin1(datagram.left(MaxReplySize));
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() != 2)
        return false;
    if (bannerUrl)
        *bannerUrl = parts.at(0);
    if (clickUrl)
        *clickUrl = parts.at(1);
    return true;
}

void Banner::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == m_timer.timerId()) {
        // m_tries starts at 0, so the first time-out resends and any later one stops the wait.
        const qint32 tries = m_tries++;
        if (tries <= 0)
            sendRequest();
        else
            m_timer.stop();
    }
    QObject::timerEvent(event);
}

void Banner::onResolved(QHostInfo hostInfo)
{
    if (hostInfo.error() != QHostInfo::NoError || hostInfo.addresses().isEmpty())
        return;

    m_address.clear();
    const QList<QHostAddress> addresses = hostInfo.addresses();
    // Only an IPv4 address is used, matching the socket's IPv4 binding; with none, nothing is
    // sent.
    for (const QHostAddress &address : addresses) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol) {
            m_address = address;
            break;
        }
    }
    if (!m_address.isNull())
        sendRequest();
}

void Banner::onReadyRead()
{
    // Only the service we asked may answer; anything else on our port is read
    // and dropped, and the wait for the real reply goes on.
    while (m_socket->hasPendingDatagrams()) {
        char buffer[MaxReplySize];
        QHostAddress sender;
        quint16 senderPort = 0;
        const qint64 size = m_socket->readDatagram(buffer, sizeof(buffer), &sender, &senderPort);
        if (size < 0) {
            m_timer.stop();
            return;
        }
        // TolerantConversion lets an IPv4-mapped IPv6 sender match the IPv4 address that was
        // asked.
        if (m_address.isNull() || !sender.isEqual(m_address, QHostAddress::TolerantConversion)
            || senderPort != m_port)
            continue;

        m_timer.stop();
        QString bannerUrl;
        QString clickUrl;
        if (parseReply(QByteArray(buffer, int(size)), &bannerUrl, &clickUrl))
            emit bannerFound(bannerUrl, clickUrl);
        return;
    }
}

void Banner::onError(QAbstractSocket::SocketError socketError)
{
    Q_UNUSED(socketError);
    m_timer.stop();
}
