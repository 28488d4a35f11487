#ifndef PATCHPLANNER_H
#define PATCHPLANNER_H

#include "makedownloadreplacelisttaskspecification.h"

#include <QHash>
#include <QString>

struct PatchIndex;

// Turns downloads into patches after the lists are compiled: a file to fetch whose
// installed copy is a base the patch index lists is made from that copy and the patch.
// Runs on the list compilation's pool thread and hashes only the installed files the
// index names.
//
// A patched packed entry is installed like a plain one: its result, the unpacked file,
// lies in the working directory under the unpacked name, and its replace record names
// that file with the unpacked sums.
class PatchPlanner
{
public:
    // installedMd5: MD5s of installed files (by relative path) already read in this run.
    static void choose(FileSpecifications &lists, const PatchIndex &index, const QString &appRoot,
                       const QString &tempDir, const QHash<QString, QString> &installedMd5 = {});
    // Lower-case hexadecimal MD5 of a regular file; empty when it cannot be read.
    static QString md5Of(const QString &path);
};

#endif
