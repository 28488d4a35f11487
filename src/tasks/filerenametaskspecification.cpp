/*
 * Renames a file as a fast task, refusing when anything already occupies the new name; each
 * successful move is recorded so a rollback can move it back.
 */
#include "filerenametaskspecification.h"

#include "nofollowfileops.h"

FileRenameTaskSpecification::FileRenameTaskSpecification(const QString &sourcePath,
                                                         const QString &path,
                                                         RollbackDataList *rollbackList,
                                                         QObject *parent, double share)
    : FastFileOpTaskSpecification(path, rollbackList, parent, share)
    , m_sourcePath(sourcePath)
{
}

bool FileRenameTaskSpecification::doOp()
{
    if (!NoFollowFileOps::renameNoReplace(m_sourcePath, m_path)) {
        emit message(QStringLiteral("Could not rename '%1' to '%2'").arg(m_sourcePath, m_path));
        return false;
    }
    // Recorded only after the rename succeeds, so a rollback never moves back a file that stayed
    // put.
    addRollbackOp(RollbackData(RollbackData::Rename, m_sourcePath, m_path));
    return true;
}
