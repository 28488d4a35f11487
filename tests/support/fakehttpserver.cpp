/*
 * Runs a test HTTP server on the loopback address. FakeHttpServer accepts sockets and wraps each
 * in a FakeHttpConnection, which reads one request head and records its path and Range value in
 * the server. The connection then picks a Behaviour: the range-specific one, then the per-path
 * one, then the default, else a plain 200. It streams the body from a content set for the path or
 * from a file below the root directory. Sending is driven by pump() through bytesWritten and a
 * trickle timer, which applies cut-offs and corruption. A connection is deleted later once its
 * socket disconnects.
 */
#include "fakehttpserver.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <sys/socket.h>

namespace {

// Keeps the socket's write buffer small, so endless or huge bodies never pile up in memory.
constexpr qint64 WriteBufferLimit = 256 * 1024;
// This is the default read per write when no trickle size is set. pump() may write several chunks
// in one call until the buffer limit is reached.
constexpr qint64 ChunkSize = 64 * 1024;

// Used only for the status line. Codes not listed get the phrase "Status".
QByteArray reasonPhrase(int code)
{
    switch (code) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 206: return "Partial Content";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

} // namespace

// One client connection: reads one request head, answers it as the behaviour says.
class FakeHttpConnection : public QObject
{
public:
    // Sets how a body ends early. Stall stops sending but keeps the connection open. Reset aborts
    // with a hard reset. Truncate closes in order after the cut byte count.
    enum class Cut { None, Stall, Reset, Truncate };

    FakeHttpConnection(FakeHttpServer *server, QTcpSocket *socket)
        : QObject(server), m_server(server), m_socket(socket), m_trickleTimer(new QTimer(this))
    {
        // The connection owns the socket, so deleting the connection deletes the socket too.
        m_socket->setParent(this);
        // Without it, Nagle's algorithm and the peer's delayed acknowledgements slow big bodies to a crawl.
        m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        m_trickleTimer->setSingleShot(true);
        // The timer is single-shot. pump() returns after each trickle write, and the timeout
        // resumes it.
        connect(m_trickleTimer, &QTimer::timeout, this, [this] { pump(); });
        connect(m_socket, &QTcpSocket::readyRead, this, [this] { onReadyRead(); });
        connect(m_socket, &QTcpSocket::bytesWritten, this, [this] { onBytesWritten(); });
        // The server removes this connection from its list and schedules its deletion.
        connect(m_socket, &QTcpSocket::disconnected, this, [this] { m_server->connectionGone(this); });
    }

    QTcpSocket *socket() const { return m_socket; }

private:
    void onReadyRead()
    {
        // Data is still read after the head is complete, so anything sent later is discarded
        // rather than left buffered.
        const QByteArray data = m_socket->readAll();
        if (m_headComplete)
            return;
        m_head += data;
        // Nothing is answered until the blank line ending the head has arrived, which may take
        // several readyRead calls.
        const int end = m_head.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        m_headComplete = true;
        // The target is the second word of the request line, with "/" as the fallback for a
        // malformed line. The query is dropped before percent-decoding, so "/a%20b?x=1" becomes
        // "/a b".
        const QList<QByteArray> requestLine = m_head.left(m_head.indexOf("\r\n")).split(' ');
        QByteArray target = requestLine.size() >= 2 ? requestLine.at(1) : QByteArray("/");
        const int query = target.indexOf('?');
        if (query >= 0)
            target.truncate(query);
        const QString path = QUrl::fromPercentEncoding(target);
        QByteArray range;
        // The header name is matched without regard to case, and the last Range line wins. The
        // value keeps its "bytes=" prefix, and trimmed() removes the '\r' that the split on '\n'
        // leaves.
        for (const QByteArray &line : m_head.left(end).split('\n')) {
            if (line.toLower().startsWith("range:"))
                range = line.mid(6).trimmed();
        }
        // The request is recorded before any answer, so silenced requests are counted too.
        m_server->m_requests.append(path);
        m_server->m_ranges.append(range);
        emit m_server->requestReceived(path);
        // A handler of requestReceived may have closed the socket, for example through
        // closeAllConnections. In that case nothing is written.
        if (m_socket->state() == QAbstractSocket::ConnectedState)
            respond(path, range);
    }

    void respond(const QString &path, const QByteArray &range)
    {
        // Any Range header makes the request ranged for this lookup, even one that the range
        // handling below does not accept.
        m_behaviour = m_server->behaviourFor(path, !range.isEmpty());
        if (m_behaviour.neverAnswer)
            return;

        int status = m_behaviour.statusCode;
        QByteArray contentRange;
        // An explicit body wins over content or file lookup. A non-200 status without a body gets
        // a short text.
        if (m_behaviour.hasBody) {
            m_source = makeBuffer(m_behaviour.body);
        } else if (status == 200) {
            m_source = m_server->openContent(path, this);
            if (!m_source) {
                status = 404;
                m_source = makeBuffer("Not found\n");
            }
        } else {
            m_source = makeBuffer("Status " + QByteArray::number(status) + "\n");
        }
        // Only the form the updater sends: "bytes=N-".
        if (status == 200 && range.startsWith("bytes=") && range.endsWith('-') && !m_behaviour.ignoreRanges) {
            const qint64 size = m_source->size();
            // This strips the "bytes=" prefix and the trailing '-'.
            const qint64 from = range.mid(6, range.size() - 7).toLongLong();
            if (from >= size) {
                status = 416;
                m_source = makeBuffer("Range not satisfiable\n");
                contentRange = "bytes */" + QByteArray::number(size);
            } else {
                status = 206;
                m_source->seek(from);
                contentRange = "bytes " + QByteArray::number(from) + '-' + QByteArray::number(size - 1) + '/'
                               + QByteArray::number(size);
            }
            // Only the header is replaced; the body still starts at the requested offset.
            if (!m_behaviour.contentRange.isEmpty())
                contentRange = m_behaviour.contentRange;
        }

        QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
        head += "Content-Type: application/octet-stream\r\n";
        if (!contentRange.isEmpty())
            head += "Content-Range: " + contentRange + "\r\n";
        // announcedLength is sent even when it disagrees with the bytes actually sent. Otherwise
        // the length is what remains after the current position, which after a seek is the partial
        // size.
        if (m_behaviour.announcedLength >= 0)
            head += "Content-Length: " + QByteArray::number(m_behaviour.announcedLength) + "\r\n";
        else if (!m_behaviour.omitContentLength && !m_behaviour.endless)
            head += "Content-Length: " + QByteArray::number(m_source->size() - m_source->pos()) + "\r\n";
        if (!m_behaviour.location.isEmpty())
            head += "Location: " + m_behaviour.location + "\r\n";
        if (!m_behaviour.authenticate.isEmpty())
            head += "WWW-Authenticate: " + m_behaviour.authenticate + "\r\n";
        // With the connection closed after each answer, the end of a body without a length is the
        // disconnect.
        head += "Connection: close\r\n\r\n";
        m_socket->write(head);

        // The earliest cut-off wins if a test sets several.
        const std::pair<qint64, Cut> cuts[] = { { m_behaviour.stallAfterBytes, Cut::Stall },
                                                { m_behaviour.resetAfterBytes, Cut::Reset },
                                                { m_behaviour.truncateAfterBytes, Cut::Truncate } };
        // Cut-offs count body bytes sent on this connection from 0, whatever the range offset. For
        // example, stall at 100 and truncate at 50 truncates at 50.
        for (const auto &cut : cuts) {
            if (cut.first >= 0 && (m_cutKind == Cut::None || cut.first < m_cutAt)) {
                m_cutAt = cut.first;
                m_cutKind = cut.second;
            }
        }
        m_responding = true;
        // Sends the first chunks; bytesWritten and the trickle timer drive the rest.
        pump();
    }

    QIODevice *makeBuffer(const QByteArray &bytes)
    {
        auto *buffer = new QBuffer(this);
        buffer->setData(bytes);
        buffer->open(QIODevice::ReadOnly);
        return buffer;
    }

    void onBytesWritten()
    {
        // A pending reset waits until every queued byte has left the socket, so the peer receives
        // them before the reset.
        if (m_resetPending && m_socket->bytesToWrite() == 0) {
            resetNow();
            return;
        }
        pump();
    }

    void pump()
    {
        // Does nothing before a response has started, after the body has ended or been cut, and
        // while waiting between trickle writes.
        if (!m_responding || m_done || m_trickleTimer->isActive())
            return;
        while (m_socket->state() == QAbstractSocket::ConnectedState
               && m_socket->bytesToWrite() < WriteBufferLimit) {
            // The check comes before each read, so a cut-off of 0 sends no body at all.
            if (m_cutKind != Cut::None && m_sent >= m_cutAt) {
                cut();
                return;
            }
            qint64 chunk = m_behaviour.trickleBytes > 0 ? m_behaviour.trickleBytes : ChunkSize;
            // Shortens the last chunk so exactly the cut count goes out. For example, a cut at 100
            // sends 100 bytes and then cuts.
            if (m_cutKind != Cut::None)
                chunk = qMin(chunk, m_cutAt - m_sent);
            QByteArray data = m_source->read(chunk);
            if (data.isEmpty()) {
                if (!m_behaviour.endless) {
                    m_done = true;
                    m_socket->disconnectFromHost();
                    return;
                }
                // Once the source is used up, an endless body is filled with 'Z' bytes. It then
                // goes on until the peer leaves or a cut-off applies.
                data = QByteArray(int(chunk), 'Z');
            }
            corrupt(data);
            m_socket->write(data);
            m_sent += data.size();
            m_server->m_bodyBytesSent += data.size();
            // Sends one trickle write per timer run, for example 10 bytes every 100 ms.
            if (m_behaviour.trickleBytes > 0) {
                m_trickleTimer->start(m_behaviour.trickleIntervalMs);
                return;
            }
        }
    }

    void corrupt(QByteArray &data) const
    {
        if (m_behaviour.corruptOffset < 0)
            return;
        // Only the overlap of [corruptOffset, corruptOffset+corruptLength) with this chunk's range
        // [m_sent, m_sent+size) is bit-inverted. For example, offset 70000 with length 4 flips
        // bytes 4464 to 4467 of the second 64 KiB chunk.
        const qint64 from = qMax(m_behaviour.corruptOffset, m_sent);
        const qint64 to = qMin(m_behaviour.corruptOffset + m_behaviour.corruptLength, m_sent + data.size());
        for (qint64 i = from; i < to; ++i)
            data[int(i - m_sent)] = char(~data.at(int(i - m_sent)));
    }

    void cut()
    {
        // Setting done stops pump() for every kind. Stall then just leaves the connection open and
        // silent.
        m_done = true;
        switch (m_cutKind) {
        case Cut::None:
        case Cut::Stall:
            break;
        case Cut::Truncate:
            m_socket->disconnectFromHost();
            break;
        case Cut::Reset:
            // The bytes already written go out first, then the reset.
            m_resetPending = true;
            m_socket->flush();
            if (m_socket->bytesToWrite() == 0)
                resetNow();
            break;
        }
    }

    void resetNow()
    {
        m_resetPending = false;
        // A linger of zero seconds makes the close send a reset instead of an orderly shutdown.
        const struct linger hard = { 1, 0 };
        ::setsockopt(int(m_socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        m_socket->abort();
    }

    FakeHttpServer *m_server;
    QTcpSocket *m_socket;
    QTimer *m_trickleTimer;
    QByteArray m_head;
    bool m_headComplete = false;
    bool m_responding = false;
    bool m_done = false;
    bool m_resetPending = false;
    FakeHttpServer::Behaviour m_behaviour;
    QIODevice *m_source = nullptr;
    qint64 m_sent = 0;
    qint64 m_cutAt = -1;
    Cut m_cutKind = Cut::None;
};

// A null body means status only, and the status text is sent. An empty but non-null body is sent
// as an empty body.
FakeHttpServer::Behaviour FakeHttpServer::Behaviour::status(int code, const QByteArray &body)
{
    Behaviour b;
    b.statusCode = code;
    if (!body.isNull()) {
        b.hasBody = true;
        b.body = body;
    }
    return b;
}

FakeHttpServer::Behaviour FakeHttpServer::Behaviour::redirect(int code, const QByteArray &location)
{
    Behaviour b;
    b.statusCode = code;
    b.location = location;
    return b;
}

FakeHttpServer::Behaviour FakeHttpServer::Behaviour::authenticationDemand()
{
    Behaviour b;
    b.statusCode = 401;
    b.authenticate = "Basic realm=\"mirror\"";
    return b;
}

// Each factory sets one aspect of a Behaviour and leaves every other field at its default.
FakeHttpServer::Behaviour FakeHttpServer::Behaviour::stallAfter(qint64 bytes)
{
    Behaviour b;
    b.stallAfterBytes = bytes;
    return b;
}

FakeHttpServer::Behaviour FakeHttpServer::Behaviour::resetAfter(qint64 bytes)
{
    Behaviour b;
    b.resetAfterBytes = bytes;
    return b;
}

FakeHttpServer::Behaviour FakeHttpServer::Behaviour::truncateAfter(qint64 bytes)
{
    Behaviour b;
    b.truncateAfterBytes = bytes;
    return b;
}

FakeHttpServer::Behaviour FakeHttpServer::Behaviour::corrupt(qint64 offset, qint64 length)
{
    Behaviour b;
    b.corruptOffset = offset;
    b.corruptLength = length;
    return b;
}

FakeHttpServer::Behaviour FakeHttpServer::Behaviour::trickle(int bytes, int intervalMs)
{
    Behaviour b;
    b.trickleBytes = bytes;
    b.trickleIntervalMs = intervalMs;
    return b;
}

FakeHttpServer::Behaviour FakeHttpServer::Behaviour::noContentLength()
{
    Behaviour b;
    b.omitContentLength = true;
    return b;
}

FakeHttpServer::Behaviour FakeHttpServer::Behaviour::endlessData()
{
    Behaviour b;
    b.endless = true;
    return b;
}

FakeHttpServer::Behaviour FakeHttpServer::Behaviour::silence()
{
    Behaviour b;
    b.neverAnswer = true;
    return b;
}

FakeHttpServer::Behaviour FakeHttpServer::Behaviour::ignoringRanges()
{
    Behaviour b;
    b.ignoreRanges = true;
    return b;
}

FakeHttpServer::Behaviour FakeHttpServer::Behaviour::wrongContentRange(const QByteArray &header)
{
    Behaviour b;
    b.contentRange = header;
    return b;
}

FakeHttpServer::Behaviour FakeHttpServer::Behaviour::content(const QByteArray &body)
{
    Behaviour b;
    b.hasBody = true;
    b.body = body;
    return b;
}

FakeHttpServer::FakeHttpServer(const QString &rootDir, QObject *parent)
    : QObject(parent)
    , m_server(new QTcpServer(this))
    , m_rootDir(rootDir)
    , m_hasDefaultBehaviour(false)
    , m_bodyBytesSent(0)
{
    connect(m_server, &QTcpServer::newConnection, this, &FakeHttpServer::onNewConnection);
}

FakeHttpServer::~FakeHttpServer()
{
    // Sockets going down must not call back into a server that is half destroyed.
    const QList<FakeHttpConnection *> connections = m_connections;
    m_connections.clear();
    for (FakeHttpConnection *connection : connections) {
        // Dropping the socket's connections first keeps abort() from emitting disconnected into
        // connectionGone.
        connection->socket()->disconnect();
        connection->socket()->abort();
        delete connection;
    }
}

bool FakeHttpServer::listen()
{
    // Port 0 lets the system choose a free port, which port() reads back.
    return m_server->listen(QHostAddress::LocalHost, 0);
}

quint16 FakeHttpServer::port() const
{
    return m_server->serverPort();
}

QString FakeHttpServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}

void FakeHttpServer::setRootDir(const QString &rootDir)
{
    m_rootDir = rootDir;
}

void FakeHttpServer::setContent(const QString &path, const QByteArray &content)
{
    m_contents.insert(path, content);
}

void FakeHttpServer::setBehaviour(const QString &path, const Behaviour &behaviour)
{
    m_behaviours.insert(path, behaviour);
}

void FakeHttpServer::setRangeBehaviour(const QString &path, const Behaviour &behaviour)
{
    m_rangeBehaviours.insert(path, behaviour);
}

void FakeHttpServer::setDefaultBehaviour(const Behaviour &behaviour)
{
    m_defaultBehaviour = behaviour;
    m_hasDefaultBehaviour = true;
}

void FakeHttpServer::clearBehaviours()
{
    m_behaviours.clear();
    m_rangeBehaviours.clear();
    m_defaultBehaviour = Behaviour();
    m_hasDefaultBehaviour = false;
}

int FakeHttpServer::requestCount(const QString &path) const
{
    return int(m_requests.count(path));
}

int FakeHttpServer::totalRequests() const
{
    return int(m_requests.size());
}

QStringList FakeHttpServer::requestedPaths() const
{
    return m_requests;
}

void FakeHttpServer::resetCounts()
{
    m_requests.clear();
    m_ranges.clear();
    m_bodyBytesSent = 0;
}

int FakeHttpServer::openConnections() const
{
    return int(m_connections.size());
}

qint64 FakeHttpServer::bodyBytesSent() const
{
    return m_bodyBytesSent;
}

void FakeHttpServer::closeAllConnections()
{
    // The list is copied because each abort emits disconnected, and connectionGone then removes
    // that entry during the loop.
    const QList<FakeHttpConnection *> connections = m_connections;
    for (FakeHttpConnection *connection : connections)
        connection->socket()->abort();
}

void FakeHttpServer::onNewConnection()
{
    // The loop takes every pending socket, since one newConnection signal can stand for several.
    while (QTcpSocket *socket = m_server->nextPendingConnection())
        m_connections.append(new FakeHttpConnection(this, socket));
}

FakeHttpServer::Behaviour FakeHttpServer::behaviourFor(const QString &path, bool ranged) const
{
    // The lookup order is the ranged behaviour for the path, then the path's behaviour, then the
    // default, then a default-built Behaviour.
    if (ranged) {
        const auto ranging = m_rangeBehaviours.constFind(path);
        if (ranging != m_rangeBehaviours.constEnd())
            return ranging.value();
    }
    const auto it = m_behaviours.constFind(path);
    if (it != m_behaviours.constEnd())
        return it.value();
    return m_hasDefaultBehaviour ? m_defaultBehaviour : Behaviour();
}

QIODevice *FakeHttpServer::openContent(const QString &path, QObject *owner) const
{
    // Content set by setContent hides a file with the same path.
    const auto it = m_contents.constFind(path);
    if (it != m_contents.constEnd()) {
        auto *buffer = new QBuffer(owner);
        buffer->setData(it.value());
        buffer->open(QIODevice::ReadOnly);
        return buffer;
    }
    if (m_rootDir.isEmpty())
        return nullptr;
    // Never serve anything outside the root, whatever the path says.
    const QString relative = QDir::cleanPath(QStringLiteral("/") + path);
    // Rejects any ".." that cleaning left in the path.
    if (relative.split(QLatin1Char('/')).contains(QStringLiteral("..")))
        return nullptr;
    auto *file = new QFile(m_rootDir + relative, owner);
    // Directories are never served; they give a 404.
    if (!file->open(QIODevice::ReadOnly) || QFileInfo(*file).isDir()) {
        delete file;
        return nullptr;
    }
    return file;
}

void FakeHttpServer::connectionGone(FakeHttpConnection *connection)
{
    // removeOne makes a second call harmless. deleteLater is needed because this runs inside the
    // socket's own signal.
    if (m_connections.removeOne(connection))
        connection->deleteLater();
}
