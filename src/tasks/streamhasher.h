#ifndef STREAMHASHER_H
#define STREAMHASHER_H

#include <QByteArray>

#include <functional>
#include <memory>

class QObject;

// Hashes a stream of pieces (MD5, and SHA-256 when asked) in order on a worker thread, so
// that the thread receiving the bytes only hands them over: on a busy transfer the MD5 alone
// costs more than the rest of the receiving. At most QueueLimit bytes wait; add() blocks
// while more would. Pieces are shared, not copied. Used by one thread at a time.
class StreamHasher
{
public:
    static constexpr qsizetype QueueLimit = 4 * 1024 * 1024;
    // The first bytes of a stream, up to this many, are hashed in the caller's thread.
    static constexpr qsizetype InlineLimit = 64 * 1024;

    StreamHasher();
    // Does not wait for a piece being hashed: the worker keeps what it needs.
    ~StreamHasher();
    StreamHasher(const StreamHasher &) = delete;
    StreamHasher &operator=(const StreamHasher &) = delete;

    // Forgets every piece so far; the next ones start new digests.
    void reset(bool withSha256);
    void add(const QByteArray &piece);
    // The first bytes of the file behind fd (duplicated; the caller keeps its own), read
    // and hashed by the worker. False when the descriptor cannot be duplicated.
    bool addFile(int fd, qint64 bytes);
    // The digests of everything added since the last reset (the SHA-256 empty when not
    // asked for); both empty when a file range could not be read. Waits for what is still
    // queued; the stream may go on afterwards.
    QByteArray md5();
    QByteArray sha256();
    // Calls then in context's thread once everything added so far is hashed: at once when
    // it is, else through context's event loop. A reset, a cancel or a later call drops a
    // pending one.
    void whenHashed(QObject *context, std::function<void()> then);
    // Whether a piece may be added without waiting; whenRoom calls then through context's
    // event loop once the queue has room again, so that a reader can stop reading instead
    // of blocking.
    bool hasRoom() const;
    void whenRoom(QObject *context, std::function<void()> then);
    // Drops both pending calls.
    void cancelWhenHashed();
    qint64 bytesAdded() const { return m_bytesAdded; }

private:
    struct State;
    std::shared_ptr<State> m_state;
    qint64 m_bytesAdded = 0;
};

#endif // STREAMHASHER_H
