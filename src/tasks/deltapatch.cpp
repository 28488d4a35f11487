/*
 * Applies a binary patch to an old file and streams the new file into a freshly created output,
 * checking its MD5 on the way. apply opens the patch, parses its header from the first bytes and
 * checks that the old file's size matches. It then runs applyDiffExtra or applyPrefix, which
 * decompress the patch's zstd regions through StreamReader and produce straight into Output's
 * buffers. Each full buffer is written to the file and handed to Hasher, which hashes it on a
 * second thread when the output is large. Finally apply flushes the last buffer, compares the
 * digest with the header and unlinks the output on any failure.
 */
#include "deltapatch.h"

#include "digest.h"
#include "posixfile.h"

#include <QFile>

#include <zstd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// 256 KiB: the most patch-file input read at once per stream, and the largest piece of old-file
// bytes read for one difference step.
constexpr size_t ChunkSize = size_t(1) << 18;
// 1 MiB per output buffer; an output larger than this gets a second buffer and a hashing thread.
constexpr size_t OutputBufferSize = size_t(1) << 20;

// Lets callers report and return in one statement: the text is stored only when error is non-null,
// and the result is always false.
bool fail(QString *error, const QString &text)
{
    if (error)
        *error = text;
    return false;
}

// Decodes one unsigned LEB128 value and advances p past it: seven bits per byte, least significant
// first, until a byte has its high bit clear. For example, bytes 0xAC 0x02 give 0x2C | (2 << 7) =
// 300. The value is left untouched on failure, which happens on truncation or after ten bytes
// without an end.
bool readVarint(const uchar *&p, const uchar *end, quint64 *value)
{
    quint64 v = 0;
    for (int shift = 0; shift < 70; shift += 7) {
        if (p == end)
            return false;
        const uchar byte = *p++;
        // At shift 63 only one bit of the result is left, so any byte above 1 would lose bits and
        // is refused.
        if (shift == 63 && byte > 1)
            return false;
        v |= quint64(byte & 0x7f) << shift;
        if (!(byte & 0x80)) {
            *value = v;
            return true;
        }
    }
    return false;
}

// One compressed stream of the patch file, decompressed on demand. Reads its
// region of the file piecewise, so memory stays at the zstd window plus one chunk.
class StreamReader
{
public:
    // The input buffer is the region's length clamped to between 1 byte and ChunkSize.
    // windowLogMax caps how much history a frame may ask the decoder to keep. If the context
    // cannot be created, m_ctx stays null and every read fails; callers check context() first.
    StreamReader(int fd, qint64 offset, qint64 length, int windowLogMax)
        : m_fd(fd), m_pos(offset), m_end(offset + length),
          m_inSize(size_t(qBound<qint64>(1, length, qint64(ChunkSize)))), m_in(new char[m_inSize])
    {
        m_ctx = ZSTD_createDCtx();
        if (m_ctx)
            ZSTD_DCtx_setParameter(m_ctx, ZSTD_d_windowLogMax, windowLogMax);
    }
    ~StreamReader() { ZSTD_freeDCtx(m_ctx); }
    StreamReader(const StreamReader &) = delete;
    StreamReader &operator=(const StreamReader &) = delete;

    ZSTD_DCtx *context() const { return m_ctx; }

    // Fills exactly size bytes; false when the stream is corrupt or ends first.
    bool read(char *data, size_t size)
    {
        if (!m_ctx)
            return false;
        while (size > 0) {
            // The file is read again only once zstd has consumed the whole chunk. When the region
            // is used up, decompression still runs with empty input so that data held inside the
            // decoder can come out.
            if (m_buffer.pos == m_buffer.size && m_pos < m_end && !refill())
                return false;
            ZSTD_outBuffer out = {data, size, 0};
            const size_t consumedBefore = m_buffer.pos;
            const size_t ret = ZSTD_decompressStream(m_ctx, &out, &m_buffer);
            if (ZSTD_isError(ret))
                return false;
            // zstd returns 0 only when a frame has been completely decoded and flushed; anything
            // else means the frame is unfinished, which atEnd reports.
            m_frameOpen = ret != 0;
            data += out.pos;
            size -= out.pos;
            const bool inputLeft = m_buffer.pos < m_buffer.size || m_pos < m_end;
            // A pass that neither produced nor consumed anything, with no input left, means the
            // stream ended before size bytes. Failing here keeps the loop from spinning.
            if (out.pos == 0 && m_buffer.pos == consumedBefore && !inputLeft)
                return false;
        }
        return true;
    }

    // A byte of varint-coded control data; the stream's own end is not an error here.
    bool readVarint(quint64 *value)
    {
        // Same encoding and limits as the free readVarint, but it pulls one byte at a time through
        // read(). A stream that ends before or inside a varint fails.
        quint64 v = 0;
        for (int shift = 0; shift < 70; shift += 7) {
            char c;
            if (!read(&c, 1))
                return false;
            const uchar byte = uchar(c);
            if (shift == 63 && byte > 1)
                return false;
            v |= quint64(byte & 0x7f) << shift;
            if (!(byte & 0x80)) {
                *value = v;
                return true;
            }
        }
        return false;
    }

    // True when everything of the stream was used: no bytes left over, no frame
    // cut short, and no data left inside the decoder.
    bool atEnd()
    {
        // A region of length 0 is at its end before any read, which is how an empty stream takes
        // no bytes of the patch.
        if (m_pos < m_end || m_buffer.pos < m_buffer.size || m_frameOpen)
            return false;
        return true;
    }

private:
    // Loads the next piece of the region, at most m_inSize bytes, into m_in and hands it to zstd.
    // Each reader passes its own m_pos, so the three readers in applyDiffExtra can share one
    // descriptor.
    bool refill()
    {
        const size_t n = size_t(qMin<qint64>(qint64(m_inSize), m_end - m_pos));
        if (!preadAll(m_fd, m_in.get(), n, m_pos))
            return false;
        m_pos += qint64(n);
        m_buffer = {m_in.get(), n, 0};
        return true;
    }

    int m_fd;
    // Next offset of the patch file to read; it reaches m_end once the region has been read.
    qint64 m_pos;
    qint64 m_end;
    size_t m_inSize;
    std::unique_ptr<char[]> m_in;
    // The chunk handed to zstd; pos is how far zstd has consumed it.
    ZSTD_inBuffer m_buffer = {nullptr, 0, 0};
    ZSTD_DCtx *m_ctx = nullptr;
    bool m_frameOpen = false;
};

// Hashes the output in a second thread while the next buffer is produced: the
// checksum would otherwise cost as much as all the rest of the work.
class Hasher
{
public:
    // Small files are hashed in the calling thread: starting a thread costs more.
    explicit Hasher(bool threaded) : m_md5(Digest::Md5)
    {
        // The thread starts in the constructor body, after every member has been built, so loop()
        // sees a ready mutex and ready flags.
        if (threaded)
            m_thread = std::thread([this] { loop(); });
    }
    // loop() checks m_pending before m_stop, so a block handed over before destruction is still
    // hashed before the thread ends.
    ~Hasher()
    {
        if (!m_thread.joinable())
            return;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    Hasher(const Hasher &) = delete;
    Hasher &operator=(const Hasher &) = delete;

    // Hands over data that stays untouched until the next add() or result() returns.
    void add(const char *data, size_t size)
    {
        if (!m_thread.joinable()) {
            m_md5.addData(QByteArrayView(data, qsizetype(size)));
            return;
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        // Waits until the previous block is hashed, so at most one block is in flight. Output
        // therefore needs only two buffers: one being hashed while the other is filled.
        m_wake.wait(lock, [this] { return !m_pending; });
        m_data = data;
        m_size = size;
        m_pending = true;
        m_wake.notify_all();
    }

    QByteArray result()
    {
        if (!m_thread.joinable())
            return m_md5.result();
        std::unique_lock<std::mutex> lock(m_mutex);
        // Waits for the last handed-over block, so the digest covers every add().
        m_wake.wait(lock, [this] { return !m_pending; });
        return m_md5.result();
    }

private:
    void loop()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_pending || m_stop; });
            if (!m_pending)
                return;
            lock.unlock();
            // Hashing runs with the lock released. m_data and m_size stay put meanwhile, because
            // add() cannot replace them while m_pending is set.
            m_md5.addData(QByteArrayView(m_data, qsizetype(m_size)));
            lock.lock();
            m_pending = false;
            m_wake.notify_all();
        }
    }

    Digest m_md5;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    const char *m_data = nullptr;
    size_t m_size = 0;
    // Set by add() and cleared by loop(); both sides wait on m_wake for it to change.
    bool m_pending = false;
    bool m_stop = false;
    std::thread m_thread;
};

// The output file, written through two alternating buffers: one is filled while
// the other is hashed.
class Output
{
public:
    // One buffer of the total's size clamped to between 1 byte and 1 MiB. A 300-byte output gets
    // one 300-byte buffer hashed inline; a 5 MiB output gets two 1 MiB buffers and a hashing
    // thread.
    Output(int fd, quint64 total, const DeltaPatch::Options &options)
        : m_fd(fd), m_total(total), m_options(options),
          m_size(size_t(qBound<quint64>(1, total, OutputBufferSize))),
          m_hasher(total > OutputBufferSize)
    {
        m_buffers[0].reset(new char[m_size]);
        if (total > OutputBufferSize)
            m_buffers[1].reset(new char[m_size]);
    }

    // Counts bytes still in the current buffer, so remaining() reaches 0 as soon as everything is
    // produced, before the last flush.
    quint64 written() const { return m_written + m_fill; }
    quint64 remaining() const { return m_total - written(); }

    // Room to produce into directly; at least one byte, at most what the file still needs.
    char *space(size_t *size)
    {
        if (m_fill == m_size)
            flush();
        *size = size_t(qMin<quint64>(m_size - m_fill, remaining()));
        return m_buffers[m_current].get() + m_fill;
    }
    // size must not exceed the room space() gave, and those bytes must already be filled.
    void commit(size_t size) { m_fill += size; }

    bool flush()
    {
        // After a failed write the buffer is dropped so producers never stall;
        // the caller sees failed() and gives up.
        const char *p = m_buffers[m_current].get();
        size_t left = m_fill;
        m_fill = 0;
        if (m_failed)
            return false;
        // The block goes to the hasher before the write, so hashing overlaps the system call. With
        // two buffers the fill index switches now, while p still points at the block being
        // written.
        m_hasher.add(p, left);
        m_written += left;
        if (m_buffers[1])
            m_current ^= 1;
        while (left > 0) {
            // Retries after a signal and continues after short writes; a write of zero bytes
            // counts as a failure, with EIO as its reason.
            const ssize_t n = ::write(m_fd, p, left);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                m_failed = true;
                m_errno = n < 0 ? errno : EIO;
                return false;
            }
            p += n;
            left -= size_t(n);
        }
        // Called after each successful flush, with the bytes written so far.
        if (m_options.progress)
            m_options.progress(qint64(m_written), qint64(m_total));
        return true;
    }

    bool failed() const { return m_failed; }
    // Why the output could not be written, as the system said it (a full disk, say).
    QString failure() const { return qt_error_string(m_errno); }
    QByteArray md5() { return m_hasher.result(); }

private:
    int m_fd;
    quint64 m_total;
    // Held by reference, so options must outlive this Output; in apply it is the caller's
    // argument.
    const DeltaPatch::Options &m_options;
    size_t m_size;
    std::unique_ptr<char[]> m_buffers[2];
    // Index of the buffer being filled; it stays 0 when there is only one buffer.
    int m_current = 0;
    size_t m_fill = 0;
    quint64 m_written = 0;
    bool m_failed = false;
    int m_errno = 0;
    Hasher m_hasher;
};

// Reads the control stream one record at a time and builds each record's copy, difference and
// extra parts in order. It stops when the output holds newSize bytes; then every stream must be
// fully used. The difference part needs the matching old bytes, which go through oldChunk, so it
// is produced in pieces of at most ChunkSize.
bool applyDiffExtra(int oldFd, int patchFd, const DeltaPatch::Header &h, Output &out, QString *error)
{
    StreamReader ctrl(patchFd, h.ctrlOffset, h.ctrlLength, DeltaPatch::StreamWindowLog);
    StreamReader diff(patchFd, h.diffOffset, h.diffLength, DeltaPatch::StreamWindowLog);
    StreamReader extra(patchFd, h.extraOffset, h.extraLength, DeltaPatch::StreamWindowLog);
    if (!ctrl.context() || !diff.context() || !extra.context())
        return fail(error, QStringLiteral("out of memory"));
    // At least one byte even for an empty old file. Then any difference length fails the check
    // below, so the chunk is never read.
    const size_t oldChunkSize = size_t(qBound<quint64>(1, h.oldSize, ChunkSize));
    std::unique_ptr<char[]> oldChunk(new char[oldChunkSize]);

    const QString corrupt = QStringLiteral("corrupt patch");
    quint64 oldPos = 0;
    while (out.remaining() > 0) {
        quint64 copyLength, diffLength, extraLength, move;
        if (!ctrl.readVarint(&copyLength) || !ctrl.readVarint(&diffLength)
            || !ctrl.readVarint(&extraLength) || !ctrl.readVarint(&move))
            return fail(error, corrupt);
        // A record that produces nothing would let a tiny patch spin for ever.
        if (copyLength == 0 && diffLength == 0 && extraLength == 0)
            return fail(error, corrupt);
        // Every length is checked against what is left before anything is done,
        // so no sum below can wrap.
        const qint64 delta = DeltaPatch::unzigzag(move);
        // A negative move's size is computed as -(delta + 1) + 1, which cannot overflow even at
        // the lowest qint64. The move may not go before 0 or past oldSize. Example: oldPos 10 and
        // M = 5 unzigzag to -3; 3 ≤ 10, so oldPos becomes 7.
        if (delta < 0 ? quint64(-(delta + 1)) + 1 > oldPos : quint64(delta) > h.oldSize - oldPos)
            return fail(error, corrupt);
        oldPos += quint64(delta);
        // Because || stops early, each subtraction runs only after the comparison before it has
        // shown it cannot go negative. Example: oldSize 100, oldPos 90, copy 5 and difference 6
        // fail, since 6 > 100 - 90 - 5 = 5.
        if (copyLength > h.oldSize - oldPos || copyLength > out.remaining()
            || diffLength > h.oldSize - oldPos - copyLength || diffLength > out.remaining() - copyLength
            || extraLength > out.remaining() - copyLength - diffLength)
            return fail(error, corrupt);

        while (copyLength > 0) {
            size_t room;
            char *dst = out.space(&room);
            const size_t n = size_t(qMin<quint64>(room, copyLength));
            if (!preadAll(oldFd, dst, n, qint64(oldPos)))
                return fail(error, QStringLiteral("could not read the old file"));
            out.commit(n);
            oldPos += n;
            copyLength -= n;
        }
        while (diffLength > 0) {
            size_t room;
            char *dst = out.space(&room);
            // Bounded by oldChunkSize as well, since the same number of old bytes must fit in
            // oldChunk.
            const size_t n = size_t(qMin<quint64>(qMin<quint64>(room, diffLength), oldChunkSize));
            if (!diff.read(dst, n))
                return fail(error, corrupt);
            if (!preadAll(oldFd, oldChunk.get(), n, qint64(oldPos)))
                return fail(error, QStringLiteral("could not read the old file"));
            for (size_t i = 0; i < n; ++i)
                dst[i] = char(uchar(dst[i]) + uchar(oldChunk[i]));
            out.commit(n);
            oldPos += n;
            diffLength -= n;
        }
        while (extraLength > 0) {
            size_t room;
            char *dst = out.space(&room);
            const size_t n = size_t(qMin<quint64>(room, extraLength));
            if (!extra.read(dst, n))
                return fail(error, corrupt);
            out.commit(n);
            extraLength -= n;
        }
        // Checked once per record: after a failed flush space() keeps giving room, so the loops
        // above finish before the failure is reported.
        if (out.failed())
            return fail(error, QStringLiteral("could not write the output: %1").arg(out.failure()));
    }
    // Data left over in any stream, or an unfinished frame, makes the patch corrupt even though
    // the output is complete.
    if (!ctrl.atEnd() || !diff.atEnd() || !extra.atEnd())
        return fail(error, corrupt);
    return true;
}

// Loads the whole old file into memory, makes it the decoder's prefix and decompresses the body,
// which runs from bodyOffset to the end of the patch, straight into the output buffers.
bool applyPrefix(int oldFd, int patchFd, qint64 bodyOffset, qint64 patchSize,
                 const DeltaPatch::Header &h, Output &out, QString *error)
{
    // Checked before the allocation, so a header cannot make this allocate more than
    // PrefixMaxFileSize.
    if (h.oldSize > quint64(DeltaPatch::PrefixMaxFileSize))
        return fail(error, QStringLiteral("corrupt patch"));
    std::vector<char> old(size_t(h.oldSize));
    // An empty old file skips the read and gives the decoder a prefix of size 0.
    if (!old.empty() && !preadAll(oldFd, old.data(), old.size(), 0))
        return fail(error, QStringLiteral("could not read the old file"));
    StreamReader body(patchFd, bodyOffset, patchSize - bodyOffset, DeltaPatch::PrefixWindowLog);
    if (!body.context())
        return fail(error, QStringLiteral("out of memory"));
    // The prefix is dropped after each frame; one frame is all this method has.
    if (ZSTD_isError(ZSTD_DCtx_refPrefix(body.context(), old.data(), old.size())))
        return fail(error, QStringLiteral("out of memory"));
    while (out.remaining() > 0) {
        size_t room;
        char *dst = out.space(&room);
        // Each read must fill all the room; a body that ends early fails here.
        if (!body.read(dst, room))
            return fail(error, QStringLiteral("corrupt patch"));
        out.commit(room);
        if (out.failed())
            return fail(error, QStringLiteral("could not write the output: %1").arg(out.failure()));
    }
    if (!body.atEnd())
        return fail(error, QStringLiteral("corrupt patch"));
    return true;
}

} // namespace

// Encodes the inverse of readVarint: seven low bits per byte with the high bit set while more
// follow. 300 becomes 0xAC 0x02, 0 a single zero byte, and a 64-bit value at most ten bytes.
void DeltaPatch::appendVarint(QByteArray &out, quint64 value)
{
    while (value >= 0x80) {
        out.append(char(uchar(value) | 0x80));
        value >>= 7;
    }
    out.append(char(value));
}

// Walks the fixed fields, the two size varints and the two checksums, then for DiffExtra the two
// stream lengths. Each stream's offset is derived from where the header ends. Distinct messages
// separate a file that is not a patch from an unknown format or method and from a damaged header.
bool DeltaPatch::parseHeader(const QByteArray &data, qint64 patchSize, Header *header, QString *error)
{
    const QString corrupt = QStringLiteral("corrupt patch header");
    const uchar *p = reinterpret_cast<const uchar *>(data.constData());
    const uchar *end = p + data.size();
    // Six bytes are the least that can hold the magic, the format and the method.
    if (data.size() < 6 || std::memcmp(p, Magic, 4) != 0)
        return fail(error, QStringLiteral("not a patch file"));
    if (p[4] != Format)
        return fail(error, QStringLiteral("unknown patch format %1").arg(p[4]));
    const quint8 method = p[5];
    if (method != DiffExtra && method != Prefix)
        return fail(error, QStringLiteral("unknown patch method %1").arg(method));
    p += 6;
    Header h;
    h.method = Method(method);
    if (!readVarint(p, end, &h.oldSize) || !readVarint(p, end, &h.newSize) || end - p < 32)
        return fail(error, corrupt);
    // Sizes above 2^62 are refused, keeping them well within qint64, to which positions and totals
    // are later cast.
    if (h.oldSize > quint64(1) << 62 || h.newSize > quint64(1) << 62)
        return fail(error, corrupt);
    h.oldMd5 = QByteArray(reinterpret_cast<const char *>(p), 16);
    h.newMd5 = QByteArray(reinterpret_cast<const char *>(p) + 16, 16);
    p += 32;
    if (h.method == DiffExtra) {
        quint64 ctrlLength, diffLength;
        if (!readVarint(p, end, &ctrlLength) || !readVarint(p, end, &diffLength))
            return fail(error, corrupt);
        const qint64 bodyOffset = p - reinterpret_cast<const uchar *>(data.constData());
        // Ordered like the record checks so no subtraction wraps. Example: patchSize 1000, body at
        // 60, control 500 and difference 500 fail, since 500 > 940 - 500 = 440.
        if (bodyOffset > patchSize || ctrlLength > quint64(patchSize - bodyOffset)
            || diffLength > quint64(patchSize - bodyOffset) - ctrlLength)
            return fail(error, corrupt);
        h.ctrlOffset = bodyOffset;
        h.ctrlLength = qint64(ctrlLength);
        h.diffOffset = h.ctrlOffset + h.ctrlLength;
        h.diffLength = qint64(diffLength);
        h.extraOffset = h.diffOffset + h.diffLength;
        // The extra stream takes whatever remains, possibly nothing.
        h.extraLength = patchSize - h.extraOffset;
    } else {
        // For Prefix this field holds where the single frame starts; apply passes it as
        // bodyOffset.
        h.extraOffset = p - reinterpret_cast<const uchar *>(data.constData());
        if (h.extraOffset > patchSize)
            return fail(error, corrupt);
    }
    *header = h;
    return true;
}

bool DeltaPatch::apply(const QString &oldPath, const QString &patchPath, const QString &outPath,
                       QString *error, const Options &options)
{
    // O_NOFOLLOW refuses a link at the patch path, and the S_ISREG check below refuses anything
    // but a regular file, so st_size is the file's length.
    UniqueFd patchFd(::open(QFile::encodeName(patchPath).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (patchFd.get() < 0)
        return fail(error, QStringLiteral("could not open %1").arg(patchPath));
    struct stat st;
    if (::fstat(patchFd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail(error, QStringLiteral("could not open %1").arg(patchPath));
    const qint64 patchSize = st.st_size;
    // parseHeader sees at most the first 64 bytes; a shorter patch gives all of its bytes.
    QByteArray head(int(qMin<qint64>(patchSize, 64)), Qt::Uninitialized);
    if (!preadAll(patchFd.get(), head.data(), size_t(head.size()), 0))
        return fail(error, QStringLiteral("could not read %1").arg(patchPath));
    Header h;
    if (!parseHeader(head, patchSize, &h, error))
        return false;
    // Checked before the old file is opened or any output is created.
    if (options.maxNewSize >= 0 && h.newSize > quint64(options.maxNewSize))
        return fail(error, QStringLiteral("the patch makes a file larger than expected"));

    UniqueFd oldFd(::open(QFile::encodeName(oldPath).constData(), O_RDONLY | O_CLOEXEC));
    if (oldFd.get() < 0 || ::fstat(oldFd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail(error, QStringLiteral("could not open %1").arg(oldPath));
    // The old file's size must equal the header's exactly; its MD5 is not checked here.
    if (quint64(st.st_size) != h.oldSize)
        return fail(error, QStringLiteral("the patch does not fit %1").arg(oldPath));

    const QByteArray outName = QFile::encodeName(outPath);
    // Always a new file: whatever stands at the name (a link, an earlier output) is neither
    // written through nor truncated, and a failure removes only what this call made.
    UniqueFd outFd(::open(outName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (outFd.get() < 0)
        return fail(error, QStringLiteral("could not create %1").arg(outPath));

    Output out(outFd.get(), h.newSize, options);
    bool ok = h.method == DiffExtra
                  ? applyDiffExtra(oldFd.get(), patchFd.get(), h, out, error)
                  : applyPrefix(oldFd.get(), patchFd.get(), h.extraOffset, patchSize, h, out, error);
    // Writes the last, partly filled buffer, which the appliers leave behind.
    if (ok && !out.flush())
        ok = fail(error, QStringLiteral("could not write %1: %2").arg(outPath, out.failure()));
    // md5() waits for the hashing thread, so the digest covers every byte written.
    if (ok && out.md5() != h.newMd5)
        ok = fail(error, QStringLiteral("the patched file does not match the patch's checksum"));
    // Closed here rather than left to outFd so that a failing close fails the call.
    if (ok && ::close(outFd.release()) != 0)
        ok = fail(error, QStringLiteral("could not write %1").arg(outPath));
    if (!ok)
        ::unlink(outName.constData());
    else if (options.newMd5)
        *options.newMd5 = h.newMd5;
    return ok;
}
