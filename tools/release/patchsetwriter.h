#ifndef PATCHSETWRITER_H
#define PATCHSETWRITER_H

#include "productini.h"

#include <QString>
#include <QStringList>

class ReleaseKey;

// Writes the binary patches of a freshly published release against earlier ones,
// and their signed index (see patchindex.h for the format):
//
//   <version dir>/patches/<base md5>_<new md5>.patch
//   <version dir>/<client type>.patches.ini       (+ ".sig", same key and scheme as the product ini)
//
// An earlier release is a version directory holding its product ini (packed files are
// unpacked to patch from) or a staged directory; a bare product ini has no contents and
// gives no patches. A patch is kept only when it is smaller than half of what it saves
// fetching (the file as published, packed or not). Patches go from and to the file as
// installed, so a packed entry is patched in its unpacked form.
class PatchSetWriter
{
public:
    struct Result
    {
        int patches = 0;         // patches listed in the index
        int considered = 0;      // (file, earlier release) pairs that differed
        quint64 patchBytes = 0;
    };

    // ini: the new release's manifest as written; stageDir: its staged files.
    static bool write(const QString &versionDir, const QString &clientType, const QString &stageDir,
                      const ProductIni &ini, const QStringList &previous, const ReleaseKey &key,
                      Result *result, QString *error);
};

#endif
