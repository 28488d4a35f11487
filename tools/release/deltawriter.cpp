/*
 * Writes a patch that rebuilds a new file from an old one. The patch is a header with magic,
 * format, method, both sizes and both MD5 digests, followed by a body. The body is first built as
 * three zstd-compressed streams (control, diff, extra), using a suffix-array matcher over windows
 * of the files. When allowed and the files are small enough, zstd compression of the new file with
 * the old file as prefix is also tried, and the smaller body wins. One zstd context is shared by
 * both methods and reset before every use, and the patch reaches disk only if every step succeeds.
 */
#include "deltawriter.h"

#include "deltapatch.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSaveFile>

#include <divsufsort.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<uchar>;

// Equal bytes inside an approximate match from which a copy beats differences.
constexpr qint64 MinCopyRun = 256;

// Stores the message only when the caller asked for one, and returns false so callers can write
// `return fail(...)`.
bool fail(QString *error, const QString &text)
{
    if (error)
        *error = text;
    return false;
}

struct CCtxDeleter
{
    void operator()(ZSTD_CCtx *c) const { ZSTD_freeCCtx(c); }
};
using CCtx = std::unique_ptr<ZSTD_CCtx, CCtxDeleter>;

// Fails on a failed seek or a short read; a zero length succeeds without touching the file,
// leaving out empty.
bool readAt(QFile &file, qint64 offset, qint64 length, Bytes &out)
{
    out.resize(size_t(length));
    if (length == 0)
        return true;
    return file.seek(offset) && file.read(reinterpret_cast<char *>(out.data()), length) == length;
}

// One approximate match: diffLength bytes of the new window against the old
// span from oldStart, followed by extraLength bytes found nowhere.
struct Record
{
    qint64 diffLength;
    qint64 extraLength;
    // Offset into the old buffer given to the Matcher, not into the old file.
    qint64 oldStart;
};

class Matcher
{
public:
    // Keeps references only, so both buffers must outlive the Matcher.
    Matcher(const Bytes &old, const Bytes &nw) : m_old(old), m_new(nw) {}

    bool run(std::vector<Record> &records)
    {
        const qint64 oldSize = qint64(m_old.size());
        const qint64 newSize = qint64(m_new.size());
        // With no old bytes, the whole new buffer is one extra record; this also keeps divsufsort
        // and longestMatch away from an empty input.
        if (oldSize == 0) {
            if (newSize > 0)
                records.push_back({0, newSize, 0});
            return true;
        }
        m_sa.resize(size_t(oldSize));
        // A nonzero return is a failure, which the caller reports as out of memory.
        if (divsufsort(m_old.data(), m_sa.data(), saidx_t(oldSize)) != 0)
            return false;

        const uchar *o = m_old.data();
        const uchar *n = m_new.data();
        // Tests whether the new byte still matches the old byte under a given alignment; positions
        // outside the old buffer never match.
        auto sameAt = [&](qint64 newPos, qint64 offset) {
            const qint64 oldPos = newPos + offset;
            return oldPos >= 0 && oldPos < oldSize && o[oldPos] == n[newPos];
        };

        qint64 scan = 0, length = 0, pos = 0;
        qint64 lastScan = 0, lastPos = 0, lastOffset = 0;
        while (scan < newSize) {
            // Look for the next place where a fresh exact match beats carrying on
            // with the current alignment by more than a few bytes: only there is
            // a new record worth its control bytes.
            qint64 oldScore = 0;
            // Skips past the exact match found last time.
            scan += length;
            // Marks how far oldScore has been summed, so each new byte is scored against the old
            // alignment only once.
            qint64 counted = scan;
            for (; scan < newSize; ++scan) {
                length = longestMatch(n + scan, newSize - scan, &pos);
                for (; counted < scan + length; ++counted) {
                    if (sameAt(counted, lastOffset))
                        ++oldScore;
                }
                // Stops when the fresh match merely equals the old alignment with nonzero length,
                // or beats it by more than 8 bytes.
                if ((length == oldScore && length != 0) || length > oldScore + 8)
                    break;
                // The window start moves on by one byte, so that byte's agreement leaves the
                // score.
                if (sameAt(scan, lastOffset))
                    --oldScore;
            }
            // A match that is only the current alignment continued needs no record; the outer loop
            // then skips over it.
            if (length == oldScore && scan != newSize)
                continue;

            // Stretch the previous match forwards and this one backwards as far
            // as at least half of the bytes agree.
            qint64 forward = 0;
            {
                qint64 same = 0, best = 0;
                for (qint64 i = 0; lastScan + i < scan && lastPos + i < oldSize;) {
                    if (o[lastPos + i] == n[lastScan + i])
                        ++same;
                    ++i;
                    // Keeps the length where 2*same - i peaks, i.e. matches most outnumber
                    // mismatches; for agree, agree, differ the scores are 1, 2, 1, so forward
                    // becomes 2.
                    if (same * 2 - i > best * 2 - forward) {
                        best = same;
                        forward = i;
                    }
                }
            }
            qint64 backward = 0;
            // When scan reached the end there is no new match to stretch back.
            if (scan < newSize) {
                qint64 same = 0, best = 0;
                for (qint64 i = 1; scan >= lastScan + i && pos >= i; ++i) {
                    if (o[pos - i] == n[scan - i])
                        ++same;
                    if (same * 2 - i > best * 2 - backward) {
                        best = same;
                        backward = i;
                    }
                }
            }
            // Where the two stretches overlap, split them where the most bytes agree.
            if (lastScan + forward > scan - backward) {
                const qint64 overlap = lastScan + forward - (scan - backward);
                qint64 same = 0, best = 0, split = 0;
                // same counts the forward stretch's agreement minus the backward one's over the
                // first i+1 overlap bytes; the split keeps the prefix where that difference peaks.
                for (qint64 i = 0; i < overlap; ++i) {
                    if (n[lastScan + forward - overlap + i] == o[lastPos + forward - overlap + i])
                        ++same;
                    if (n[scan - backward + i] == o[pos - backward + i])
                        --same;
                    if (same > best) {
                        best = same;
                        split = i + 1;
                    }
                }
                // Both stretches now meet exactly at scan - backward + split.
                forward += split - overlap;
                backward -= split;
            }

            const qint64 extra = (scan - backward) - (lastScan + forward);
            // Skips records that would carry no bytes.
            if (forward > 0 || extra > 0)
                records.push_back({forward, extra, lastPos});
            lastScan = scan - backward;
            lastPos = pos - backward;
            // Stored as old minus new position, so sameAt(counted, lastOffset) compares under this
            // match's alignment.
            lastOffset = pos - scan;
        }
        return true;
    }

private:
    // The longest prefix of text that occurs in the old data, by binary search
    // over the sorted suffixes; its length, and where it starts in *pos.
    qint64 longestMatch(const uchar *text, qint64 textLength, qint64 *pos) const
    {
        const qint64 oldSize = qint64(m_old.size());
        // Precondition: the old buffer is non-empty, which run() ensures; with one byte, lo and hi
        // are both 0.
        qint64 lo = 0, hi = oldSize - 1;
        while (hi - lo > 1) {
            const qint64 mid = lo + (hi - lo) / 2;
            const qint64 start = m_sa[size_t(mid)];
            const size_t common = size_t(std::min(oldSize - start, textLength));
            // Compares only as many bytes as both sides have, so a suffix equal to a prefix of
            // text sorts as not less and moves hi.
            if (std::memcmp(m_old.data() + start, text, common) < 0)
                lo = mid;
            else
                hi = mid;
        }
        // The search ends with two neighbouring suffixes around text; the longer common prefix
        // wins, ties going to lo.
        const qint64 loLength = commonPrefix(m_sa[size_t(lo)], text, textLength);
        const qint64 hiLength = commonPrefix(m_sa[size_t(hi)], text, textLength);
        if (loLength >= hiLength) {
            *pos = m_sa[size_t(lo)];
            return loLength;
        }
        *pos = m_sa[size_t(hi)];
        return hiLength;
    }

    qint64 commonPrefix(qint64 start, const uchar *text, qint64 textLength) const
    {
        // Bounded by the bytes left in the old buffer after start and by the text length.
        const qint64 limit = std::min(qint64(m_old.size()) - start, textLength);
        const uchar *a = m_old.data() + start;
        qint64 i = 0;
        while (i < limit && a[i] == text[i])
            ++i;
        return i;
    }

    const Bytes &m_old;
    const Bytes &m_new;
    std::vector<saidx_t> m_sa;
};

// Appends one frame to out; empty input appends nothing, so a window with no bytes in a stream
// adds no frame.
bool compressFrame(ZSTD_CCtx *ctx, const QByteArray &raw, int level, QByteArray &out)
{
    if (raw.isEmpty())
        return true;
    // Reset so that a prefix or parameters from a previous use do not carry over.
    ZSTD_CCtx_reset(ctx, ZSTD_reset_session_and_parameters);
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_windowLog, DeltaPatch::StreamWindowLog);
    const qsizetype start = out.size();
    // Grows out to the worst-case bound, then trims it to the real size.
    out.resize(start + qsizetype(ZSTD_compressBound(size_t(raw.size()))));
    const size_t n = ZSTD_compress2(ctx, out.data() + start, size_t(out.size() - start),
                                    raw.constData(), size_t(raw.size()));
    if (ZSTD_isError(n))
        return false;
    out.resize(start + qsizetype(n));
    return true;
}

struct Body
{
    // Each stream is a run of frames, at most one per window.
    QByteArray ctrl, diff, extra;
};

bool diffExtraBody(QFile &oldFile, QFile &newFile, const DeltaWriter::Options &options,
                   ZSTD_CCtx *ctx, Body &body, QString *error)
{
    const qint64 oldSize = oldFile.size();
    const qint64 newSize = newFile.size();
    const qint64 window = std::max<qint64>(options.window, 1);
    // When both files fit within two windows, one pass covers them whole.
    const bool single = oldSize <= 2 * window && newSize <= 2 * window;
    // The max keeps the step above zero.
    const qint64 step = single ? std::max<qint64>(newSize, 1) : window;

    // Absolute old-file position carried across windows, so move can be a relative seek.
    qint64 oldPos = 0; // where the applier's old position stands
    Bytes old, nw;
    for (qint64 a = 0; a < newSize; a += step) {
        const qint64 b = std::min(a + step, newSize);
        qint64 spanStart = 0, spanEnd = oldSize;
        if (!single) {
            // Centres a 2*window old span on the proportional position; e.g. window 1000, old
            // 10000, new 5000, a 2000, b 3000 gives centre 5000 and span 4000..6000.
            const qint64 center = qint64(double(a + (b - a) / 2) * double(oldSize) / double(newSize));
            spanStart = std::clamp<qint64>(center - window, 0, std::max<qint64>(oldSize - 2 * window, 0));
            spanEnd = std::min(oldSize, spanStart + 2 * window);
        }
        if (!readAt(oldFile, spanStart, spanEnd - spanStart, old) || !readAt(newFile, a, b - a, nw))
            return fail(error, QStringLiteral("could not read the files"));

        std::vector<Record> records;
        if (!Matcher(old, nw).run(records))
            return fail(error, QStringLiteral("out of memory"));

        QByteArray ctrl, diff, extra;
        diff.reserve(qsizetype(b - a));
        qint64 newPos = 0;
        for (const Record &r : records) {
            const qint64 start = spanStart + r.oldStart;
            const uchar *o = old.data() + r.oldStart;
            const uchar *s = nw.data() + newPos;
            // Long runs of equal bytes are copied straight from the old file: cheaper to
            // apply than adding zeros, and they keep big files' zero runs out of the
            // compressor. The position only matters when old bytes are used.
            const qint64 move = r.diffLength > 0 ? start - oldPos : 0;
            qint64 i = 0;
            // Splits a record into control entries (copy, diff, extra, zigzag move): equal runs
            // are copied, and a diff segment ends where MinCopyRun equal bytes start. E.g.
            // diffLength 1000 with bytes 400..699 equal and byte 0 differing gives (0, 400, 0,
            // move) then (300, 300, extraLength, 0).
            for (;;) {
                qint64 copy = 0;
                while (i + copy < r.diffLength && s[i + copy] == o[i + copy])
                    ++copy;
                const qint64 diffStart = i + copy;
                qint64 diffEnd = diffStart, run = 0;
                while (diffEnd < r.diffLength && run < MinCopyRun) {
                    run = s[diffEnd] == o[diffEnd] ? run + 1 : 0;
                    ++diffEnd;
                }
                if (run >= MinCopyRun)
                    diffEnd -= run;
                // Only the last entry of a record carries its extra bytes, and only the first its
                // move.
                const bool last = diffEnd >= r.diffLength;
                DeltaPatch::appendVarint(ctrl, quint64(copy));
                DeltaPatch::appendVarint(ctrl, quint64(diffEnd - diffStart));
                DeltaPatch::appendVarint(ctrl, quint64(last ? r.extraLength : 0));
                DeltaPatch::appendVarint(ctrl, DeltaPatch::zigzag(i == 0 ? move : 0));
                const qsizetype at = diff.size();
                diff.resize(at + qsizetype(diffEnd - diffStart));
                char *d = diff.data() + at;
                for (qint64 k = diffStart; k < diffEnd; ++k)
                    *d++ = char(uchar(s[k] - o[k]));
                i = diffEnd;
                if (last)
                    break;
            }
            // The position advances only when old bytes were read, matching a zero move for
            // pure-extra records.
            if (r.diffLength > 0)
                oldPos = start + r.diffLength;
            extra.append(reinterpret_cast<const char *>(nw.data() + newPos + r.diffLength),
                         qsizetype(r.extraLength));
            newPos += r.diffLength + r.extraLength;
        }
        // The records must cover the window exactly.
        if (newPos != b - a)
            return fail(error, QStringLiteral("internal error: the matcher lost bytes"));
        if (!compressFrame(ctx, ctrl, options.level, body.ctrl)
            || !compressFrame(ctx, diff, options.level, body.diff)
            || !compressFrame(ctx, extra, options.level, body.extra))
            return fail(error, QStringLiteral("compression failed"));
    }
    return true;
}

bool prefixBody(QFile &oldFile, QFile &newFile, const DeltaWriter::Options &options, ZSTD_CCtx *ctx,
                QByteArray &body)
{
    Bytes old, nw;
    if (!readAt(oldFile, 0, oldFile.size(), old) || !readAt(newFile, 0, newFile.size(), nw))
        return false;
    // Picks the smallest power-of-two window, at least 2^10, that spans old plus new; past
    // PrefixWindowLog this method is declined.
    int windowLog = 10; // zstd's smallest window
    while ((qint64(1) << windowLog) < qint64(old.size() + nw.size()))
        ++windowLog;
    if (windowLog > DeltaPatch::PrefixWindowLog)
        return false;
    ZSTD_CCtx_reset(ctx, ZSTD_reset_session_and_parameters);
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_compressionLevel, options.level);
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_windowLog, windowLog);
    // The old bytes become the prefix, so matches in the new file can refer back into them.
    if (ZSTD_isError(ZSTD_CCtx_refPrefix(ctx, old.data(), old.size())))
        return false;
    body.resize(qsizetype(ZSTD_compressBound(nw.size())));
    const size_t n = ZSTD_compress2(ctx, body.data(), size_t(body.size()), nw.data(), nw.size());
    if (ZSTD_isError(n))
        return false;
    body.resize(qsizetype(n));
    return true;
}

// Seeks to the start and hashes the whole file.
QByteArray md5Of(QFile &file)
{
    QCryptographicHash hash(QCryptographicHash::Md5);
    file.seek(0);
    hash.addData(&file);
    return hash.result();
}

} // namespace

bool DeltaWriter::write(const QString &oldPath, const QString &newPath, const QString &patchPath,
                        QString *error, const Options &options)
{
    QFile oldFile(oldPath), newFile(newPath);
    if (!oldFile.open(QIODevice::ReadOnly))
        return fail(error, QStringLiteral("could not open %1").arg(oldPath));
    if (!newFile.open(QIODevice::ReadOnly))
        return fail(error, QStringLiteral("could not open %1").arg(newPath));
    const QByteArray oldMd5 = md5Of(oldFile);
    const QByteArray newMd5 = md5Of(newFile);

    CCtx ctx(ZSTD_createCCtx());
    if (!ctx)
        return fail(error, QStringLiteral("out of memory"));

    Body streams;
    if (!diffExtraBody(oldFile, newFile, options, ctx.get(), streams, error))
        return false;
    QByteArray body;
    // Control and diff sizes let the reader split the body; the extra stream is the remainder.
    DeltaPatch::appendVarint(body, quint64(streams.ctrl.size()));
    DeltaPatch::appendVarint(body, quint64(streams.diff.size()));
    body += streams.ctrl;
    body += streams.diff;
    body += streams.extra;
    // Frees the stream buffers before the prefix attempt loads both files whole.
    streams = Body();
    DeltaPatch::Method method = DeltaPatch::DiffExtra;

    if (options.tryPrefix && oldFile.size() <= DeltaPatch::PrefixMaxFileSize
        && newFile.size() <= DeltaPatch::PrefixMaxFileSize) {
        QByteArray prefix;
        // Any prefix failure quietly keeps the diff/extra body; the prefix body is kept only if
        // strictly smaller.
        if (prefixBody(oldFile, newFile, options, ctx.get(), prefix) && prefix.size() < body.size()) {
            body = prefix;
            method = DeltaPatch::Prefix;
        }
    }

    QByteArray head(DeltaPatch::Magic, 4);
    head.append(char(DeltaPatch::Format));
    head.append(char(method));
    DeltaPatch::appendVarint(head, quint64(oldFile.size()));
    DeltaPatch::appendVarint(head, quint64(newFile.size()));
    head += oldMd5;
    head += newMd5;

    // QSaveFile replaces patchPath only on commit, so a failed write leaves any existing file
    // untouched.
    QSaveFile out(patchPath);
    if (!out.open(QIODevice::WriteOnly) || out.write(head) != head.size()
        || out.write(body) != body.size() || !out.commit())
        return fail(error, QStringLiteral("could not write %1").arg(patchPath));
    return true;
}
