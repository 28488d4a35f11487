#ifndef DELTAPATCH_H
#define DELTAPATCH_H

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <functional>

// Binary patches that turn one release's file into the next one's.
//
// A patch file is a header followed by a body:
//   "CVDP", format (1 byte), method (1 byte), old size (varint), new size (varint),
//   old MD5 (16 bytes), new MD5 (16 bytes), then the method's body.
// Varints are unsigned LEB128, at most 10 bytes.
//
// Method DiffExtra: two varints, the compressed lengths of the control and the
// difference streams, then the control, difference and extra streams, each a
// sequence of zstd frames (an empty stream takes no bytes; the extra stream runs
// to the end of the file). The control stream is a list of records of four
// varints: copy length C, difference length D, extra length E and a zigzag-coded
// move M of the old file position. For each record the old position moves by M;
// the next C bytes of the new file are the old file's bytes from there, the D
// after them the old file's following bytes plus the next D bytes of the
// difference stream (byte-wise, modulo 256), and the E after them come straight
// from the extra stream.
//
// Method Prefix: one zstd frame of the new file compressed with the whole old file
// as its prefix; only for files small enough to hold in memory.
//
// The header's checksums only tie a patch to its pair of files: the caller still
// checks the result against the checksum it trusts.
class DeltaPatch
{
public:
    enum Method : quint8 { DiffExtra = 1, Prefix = 2 };

    static constexpr char Magic[4] = {'C', 'V', 'D', 'P'};
    static constexpr quint8 Format = 1;
    // zstd window limits the applier accepts: they bound its memory whatever a
    // patch claims. The writer stays within them.
    static constexpr int StreamWindowLog = 23;
    static constexpr int PrefixWindowLog = 26;
    // The Prefix method holds the old file in memory; the writer uses it only below this.
    static constexpr qint64 PrefixMaxFileSize = qint64(24) << 20;

    struct Header
    {
        Method method = DiffExtra;
        quint64 oldSize = 0;
        quint64 newSize = 0;
        QByteArray oldMd5; // raw 16 bytes
        QByteArray newMd5;
        // DiffExtra only: where the three streams lie in the patch file.
        qint64 ctrlOffset = 0, ctrlLength = 0;
        qint64 diffOffset = 0, diffLength = 0;
        qint64 extraOffset = 0, extraLength = 0;
    };

    struct Options
    {
        Options() : maxNewSize(-1) {}
        // Refuses a patch that would write more than this (negative: no limit).
        qint64 maxNewSize;
        // Called now and then from the applying thread with bytes written and the total.
        std::function<void(qint64 done, qint64 total)> progress;
        // When set, receives the written file's MD5 (raw 16 bytes) on success: hashed as it
        // was written, so the caller need not read the file again.
        QByteArray *newMd5 = nullptr;
    };

    // Reads and checks the header of a patch file of patchSize bytes whose first
    // bytes are data (at least the whole header).
    static bool parseHeader(const QByteArray &data, qint64 patchSize, Header *header, QString *error);

    // Writes the new file to outPath from the old file and the patch. Runs in the
    // calling thread (meant for a background worker) with memory bounded whatever
    // the file sizes: the output is streamed, the old file read piecewise. Fails,
    // removing the output, on a corrupt or truncated patch, an old file of another
    // size, or a result whose MD5 is not the patch's.
    static bool apply(const QString &oldPath, const QString &patchPath, const QString &outPath,
                      QString *error, const Options &options = Options());

    // Little helpers shared with the writer.
    static void appendVarint(QByteArray &out, quint64 value);
    static quint64 zigzag(qint64 value) { return (quint64(value) << 1) ^ quint64(value >> 63); }
    static qint64 unzigzag(quint64 value) { return qint64(value >> 1) ^ -qint64(value & 1); }
};

#endif
