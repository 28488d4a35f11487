#include "streamhasher.h"

#include "digest.h"
#include "posixfile.h"

#include <QMetaObject>
#include <QQueue>
#include <QThread>
#include <QThreadPool>

#include <condition_variable>
#include <mutex>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Its own threads: a pool busy with long file operations must not hold up a transfer's
// hashing, since a full queue stops the transfer.
QThreadPool *hashPool()
{
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(qMax(2, QThread::idealThreadCount()));
        return p;
    }();
    return pool;
}

constexpr qsizetype FileReadSize = 1024 * 1024;

} // namespace

struct StreamHasher::State
{
    // Bytes to hash: a piece in memory, or a range of a file read by the worker.
    struct Entry
    {
        QByteArray piece;
        int fd = -1;
        qint64 fileBytes = 0;
    };

    std::mutex mutex;
    std::condition_variable changed;
    QQueue<Entry> queue;
    qsizetype queuedBytes = 0;
    bool draining = false;
    // Counts resets, so that the worker knows whether the entry it hashed is still queued.
    quint64 generation = 0;
    // A file range could not be read: the digests cover less than the stream.
    bool readFailed = false;
    Digest md5{ Digest::Md5 };
    std::unique_ptr<Digest> sha256;
    // Posted when the queue runs dry, and when it has room again. The owner clears them
    // before its context goes, under the mutex, so they are never posted to an object being
    // destroyed.
    QObject *hashedContext = nullptr;
    std::function<void()> hashed;
    QObject *roomContext = nullptr;
    std::function<void()> room;

    void hash(const char *data, qsizetype size)
    {
        const QByteArrayView view(data, size);
        md5.addData(view);
        if (sha256)
            sha256->addData(view);
    }

    bool hashFile(int fd, qint64 bytes)
    {
        QByteArray buffer(qsizetype(qMin<qint64>(bytes, FileReadSize)), Qt::Uninitialized);
        for (qint64 done = 0; done < bytes;) {
            const qsizetype n = qsizetype(qMin<qint64>(buffer.size(), bytes - done));
            if (!preadAll(fd, buffer.data(), size_t(n), done))
                return false;
            hash(buffer.constData(), n);
            done += n;
        }
        return true;
    }

    static void post(QObject *&context, std::function<void()> &call)
    {
        QMetaObject::invokeMethod(context, std::move(call), Qt::QueuedConnection);
        call = nullptr;
        context = nullptr;
    }

    void clearQueue()
    {
        // The head of a running worker is in its hands, descriptor included.
        for (qsizetype i = draining ? 1 : 0; i < queue.size(); ++i) {
            if (queue.at(i).fd >= 0)
                ::close(queue.at(i).fd);
        }
        queue.clear();
        queuedBytes = 0;
        ++generation;
    }

    // Runs on a pool thread until the queue is empty; the digests are touched only here while
    // draining is set.
    void drain(const std::shared_ptr<State> &self)
    {
        std::unique_lock<std::mutex> lock(mutex);
        qint64 turn = 0;
        while (!queue.isEmpty()) {
            // A stream that keeps coming must not keep its thread: after a queue's worth the
            // job goes to the back of the pool's line, so that every transfer is hashed in turn.
            if (turn >= QueueLimit) {
                lock.unlock();
                hashPool()->start([self] { self->drain(self); });
                return;
            }
            turn += queue.head().fd >= 0 ? queue.head().fileBytes : queue.head().piece.size();
            const Entry entry = queue.head();
            const quint64 seen = generation;
            lock.unlock();
            bool ok = true;
            if (entry.fd >= 0)
                ok = hashFile(entry.fd, entry.fileBytes);
            else
                hash(entry.piece.constData(), entry.piece.size());
            lock.lock();
            if (entry.fd >= 0)
                ::close(entry.fd);
            // A reset meanwhile emptied the queue: the entry is gone from it already.
            if (seen == generation) {
                queue.dequeue();
                queuedBytes -= entry.piece.size();
                readFailed = readFailed || !ok;
            }
            if (room && queuedBytes <= QueueLimit / 2)
                post(roomContext, room);
            changed.notify_all();
        }
        draining = false;
        if (hashed)
            post(hashedContext, hashed);
        if (room)
            post(roomContext, room);
        changed.notify_all();
    }

    void waitIdle(std::unique_lock<std::mutex> &lock)
    {
        changed.wait(lock, [this] { return !draining; });
    }

    void dropCallbacks()
    {
        hashed = nullptr;
        hashedContext = nullptr;
        room = nullptr;
        roomContext = nullptr;
    }

    // Queues an entry and starts the worker when it is not running; the lock is released.
    void enqueue(std::unique_lock<std::mutex> &lock, Entry entry, const std::shared_ptr<State> &self)
    {
        queuedBytes += entry.piece.size();
        queue.enqueue(std::move(entry));
        if (draining)
            return;
        draining = true;
        lock.unlock();
        hashPool()->start([self] { self->drain(self); });
    }
};

StreamHasher::StreamHasher() : m_state(std::make_shared<State>())
{
}

StreamHasher::~StreamHasher()
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->clearQueue();
    m_state->dropCallbacks();
}

void StreamHasher::whenHashed(QObject *context, std::function<void()> then)
{
    std::unique_lock<std::mutex> lock(m_state->mutex);
    if (m_state->draining) {
        m_state->hashedContext = context;
        m_state->hashed = std::move(then);
        return;
    }
    m_state->hashed = nullptr;
    m_state->hashedContext = nullptr;
    lock.unlock();
    then();
}

bool StreamHasher::hasRoom() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->queuedBytes < QueueLimit;
}

void StreamHasher::whenRoom(QObject *context, std::function<void()> then)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->roomContext = context;
    m_state->room = std::move(then);
    // Room came meanwhile: still through the event loop, so that a reader never recurses.
    if (m_state->queuedBytes < QueueLimit)
        State::post(m_state->roomContext, m_state->room);
}

void StreamHasher::cancelWhenHashed()
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->dropCallbacks();
}

void StreamHasher::reset(bool withSha256)
{
    std::unique_lock<std::mutex> lock(m_state->mutex);
    m_state->dropCallbacks();
    m_state->clearQueue();
    m_state->waitIdle(lock);
    m_state->md5.reset();
    if (withSha256)
        m_state->sha256 = std::make_unique<Digest>(Digest::Sha256);
    else
        m_state->sha256.reset();
    m_state->readFailed = false;
    m_bytesAdded = 0;
}

void StreamHasher::add(const QByteArray &piece)
{
    if (piece.isEmpty())
        return;
    m_bytesAdded += piece.size();
    std::unique_lock<std::mutex> lock(m_state->mutex);
    // The beginning of a stream is hashed here: handing it over costs more than hashing a
    // few kilobytes, and a small file is then done at once.
    if (!m_state->draining && m_bytesAdded <= InlineLimit) {
        lock.unlock();
        m_state->hash(piece.constData(), piece.size());
        return;
    }
    m_state->changed.wait(lock, [this, &piece] {
        return m_state->queuedBytes == 0 || m_state->queuedBytes + piece.size() <= QueueLimit;
    });
    m_state->enqueue(lock, State::Entry{ piece, -1, 0 }, m_state);
}

bool StreamHasher::addFile(int fd, qint64 bytes)
{
    if (bytes <= 0)
        return true;
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return false;
    m_bytesAdded += bytes;
    std::unique_lock<std::mutex> lock(m_state->mutex);
    m_state->enqueue(lock, State::Entry{ QByteArray(), copy, bytes }, m_state);
    return true;
}

QByteArray StreamHasher::md5()
{
    std::unique_lock<std::mutex> lock(m_state->mutex);
    m_state->waitIdle(lock);
    return m_state->readFailed ? QByteArray() : m_state->md5.result();
}

QByteArray StreamHasher::sha256()
{
    std::unique_lock<std::mutex> lock(m_state->mutex);
    m_state->waitIdle(lock);
    return m_state->sha256 && !m_state->readFailed ? m_state->sha256->result() : QByteArray();
}
