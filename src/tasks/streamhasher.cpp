#include "streamhasher.h"

#include <QCryptographicHash>
#include <QMetaObject>
#include <QQueue>
#include <QThread>
#include <QThreadPool>

#include <condition_variable>
#include <mutex>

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

} // namespace

struct StreamHasher::State
{
    std::mutex mutex;
    std::condition_variable changed;
    QQueue<QByteArray> queue;
    qsizetype queuedBytes = 0;
    bool draining = false;
    QCryptographicHash md5{ QCryptographicHash::Md5 };
    std::unique_ptr<QCryptographicHash> sha256;
    // Posted when the queue runs dry. The owner clears it before its context goes, under the
    // mutex, so it is never posted to an object being destroyed.
    QObject *context = nullptr;
    std::function<void()> then;

    // Runs on a pool thread until the queue is empty; the digests are touched only here while
    // draining is set.
    void drain()
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (!queue.isEmpty()) {
            const QByteArray piece = queue.head();
            lock.unlock();
            md5.addData(piece);
            if (sha256)
                sha256->addData(piece);
            lock.lock();
            // A reset meanwhile emptied the queue: the piece is gone from it already.
            if (!queue.isEmpty() && queue.head().constData() == piece.constData()) {
                queue.dequeue();
                queuedBytes -= piece.size();
            }
            changed.notify_all();
        }
        draining = false;
        if (then) {
            QMetaObject::invokeMethod(context, std::move(then), Qt::QueuedConnection);
            then = nullptr;
            context = nullptr;
        }
        changed.notify_all();
    }

    void waitIdle(std::unique_lock<std::mutex> &lock)
    {
        changed.wait(lock, [this] { return !draining; });
    }
};

StreamHasher::StreamHasher() : m_state(std::make_shared<State>())
{
}

StreamHasher::~StreamHasher()
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->queue.clear();
    m_state->queuedBytes = 0;
    m_state->then = nullptr;
    m_state->context = nullptr;
}

void StreamHasher::whenHashed(QObject *context, std::function<void()> then)
{
    std::unique_lock<std::mutex> lock(m_state->mutex);
    if (m_state->draining) {
        m_state->context = context;
        m_state->then = std::move(then);
        return;
    }
    m_state->then = nullptr;
    m_state->context = nullptr;
    lock.unlock();
    then();
}

void StreamHasher::cancelWhenHashed()
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->then = nullptr;
    m_state->context = nullptr;
}

void StreamHasher::reset(bool withSha256)
{
    std::unique_lock<std::mutex> lock(m_state->mutex);
    m_state->then = nullptr;
    m_state->context = nullptr;
    m_state->queue.clear();
    m_state->queuedBytes = 0;
    m_state->waitIdle(lock);
    m_state->md5.reset();
    if (withSha256)
        m_state->sha256 = std::make_unique<QCryptographicHash>(QCryptographicHash::Sha256);
    else
        m_state->sha256.reset();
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
        m_state->md5.addData(piece);
        if (m_state->sha256)
            m_state->sha256->addData(piece);
        return;
    }
    m_state->changed.wait(lock, [this, &piece] {
        return m_state->queuedBytes == 0 || m_state->queuedBytes + piece.size() <= QueueLimit;
    });
    m_state->queue.enqueue(piece);
    m_state->queuedBytes += piece.size();
    if (m_state->draining)
        return;
    m_state->draining = true;
    lock.unlock();
    hashPool()->start([state = m_state] { state->drain(); });
}

QByteArray StreamHasher::md5()
{
    std::unique_lock<std::mutex> lock(m_state->mutex);
    m_state->waitIdle(lock);
    return m_state->md5.result();
}

QByteArray StreamHasher::sha256()
{
    std::unique_lock<std::mutex> lock(m_state->mutex);
    m_state->waitIdle(lock);
    return m_state->sha256 ? m_state->sha256->result() : QByteArray();
}
