/*
 * Creates a directory together with any missing parents and records a rollback entry for each
 * directory it makes. tryCreateDir recurses up to the nearest existing ancestor, then creates the
 * components downward, nearest to the root first.
 */
#include "dircreatetaskspecification.h"

#include "nofollowfileops.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

DirCreateTaskSpecification::DirCreateTaskSpecification(const QString &path,
                                                       RollbackDataList *rollbackList,
                                                       QObject *parent, double share)
    : FastFileOpTaskSpecification(path, rollbackList, parent, share)
{
}

bool DirCreateTaskSpecification::doOp()
{
    return tryCreateDir(m_path);
}

bool DirCreateTaskSpecification::tryCreateDir(const QString &path)
{
    // A trailing slash or doubled separators would otherwise create the last
    // component twice ("a/b/" → "a/b/b").
    const QString dir = QDir::cleanPath(path);
    const QFileInfo info(dir);
    // An existing directory counts as success and adds no rollback entry, so a rollback removes
    // only directories this task made.
    if (info.exists()) {
        if (info.isDir())
            return true;
        emit message(QStringLiteral("Could not create dir '%1' because it already exists and is not a dir")
                         .arg(dir));
        return false;
    }

    const QDir parent = info.dir();
    // Ends the recursion at a bare relative name or the root, neither of which can be created. The
    // message names the task's whole path, not this component.
    if (parent.path() == QLatin1String(".") || QDir(dir).isRoot()) {
        emit message(QStringLiteral("Could not create dir %1").arg(m_path));
        return false;
    }
    // Each missing parent is created, and records its own rollback entry, before this directory.
    if (!parent.exists() && !tryCreateDir(parent.path()))
        return false;

    if (::mkdir(QFile::encodeName(dir).constData(), NoFollowFileOps::DirMode) != 0) {
        emit message(QStringLiteral("unable to create dir %1").arg(dir));
        return false;
    }
    // Recorded only after mkdir succeeded.
    addRollbackOp(RollbackData(RollbackData::CreateDir, dir));
    return true;
}
