#ifndef DELTAWRITER_H
#define DELTAWRITER_H

#include <QString>
#include <QtGlobal>

// Writes a binary patch from an earlier release's file to the new one, in the
// format that DeltaPatch::apply reads (see deltapatch.h).
//
// The matcher sorts the suffixes of the old file and walks the new one, taking
// the longest match at each point and stretching it into an approximate match
// where most bytes agree: those bytes go out as differences (mostly zeros, so
// they compress to little), the rest as extra bytes. A file whose old and new
// sizes both fit in two windows is matched in one piece; a larger one window by
// window, each new window against the stretch of the old file around the same
// relative position. Small files also get a zstd encoding with the old file as
// its prefix, and the smaller of the two is written.
//
// Memory, about: 7 x window + 90 MiB for the compressor, plus the finished
// patch, which is held until written (with the default 32 MiB window, around
// 550 MiB plus the patch for any file larger than 64 MiB).
class DeltaWriter
{
public:
    struct Options
    {
        Options() : window(qint64(32) << 20), level(19), tryPrefix(true) {}
        qint64 window;
        int level;
        bool tryPrefix;
    };

    static bool write(const QString &oldPath, const QString &newPath, const QString &patchPath,
                      QString *error, const Options &options = Options());
};

#endif
