/*
 * Fetches the patch index and its signature through the patch mirror pool, checks the signature,
 * then fills the shared PatchIndex. When the run requires a release statement, the file's SHA-256
 * must also be the one the statement names. Each failure is logged and leaves the index empty, and
 * the stage still finishes, so the run goes on with whole files; only a user cancel ends it as
 * cancelled. onSigCheckDone sets m_checked, which lets subtasksDone tell an index that never
 * arrived from one that was checked.
 */
#include "patchindextaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "runconfiguration.h"
#include "downloadtaskspecification.h"
#include "mirrors.h"
#include "digest.h"
#include "patchindex.h"
#include "releasestatement.h"

#include <QFile>

PatchIndexTaskSpecification::PatchIndexTaskSpecification(QNetworkAccessManager *manager, Mirrors *mirrors,
                                                         Mirrors *patchMirrors, RunConfiguration *configuration,
                                                         PatchIndex *index, QObject *parent, double weight,
                                                         const ReleaseStatement *statement)
    : ComposedTaskSpecification(1, weight, parent)
    , m_manager(manager)
    , m_mirrors(mirrors)
    , m_patchMirrors(patchMirrors)
    , m_configuration(configuration)
    , m_index(index)
    , m_statement(statement)
{
}

QString PatchIndexTaskSpecification::localPath() const
{
    return m_configuration->m_tempDir + QLatin1Char('/') + PatchIndex::fileName(m_configuration->m_clientType);
}

void PatchIndexTaskSpecification::execute()
{
    // Cleared along with m_checked, so nothing from an earlier execute survives into this one.
    m_index->clear();
    m_checked = false;
    // The patch pool is refilled from the main mirrors each time the stage starts.
    m_patchMirrors->copyFrom(*m_mirrors);
    const QString name = PatchIndex::fileName(m_configuration->m_clientType);
    const QString local = localPath();
    // Fetched afresh every run: it is small, and one left by a session is not worth trusting
    // over what the mirrors serve now.
    QFile::remove(local);
    QFile::remove(local + QStringLiteral(".sig"));
    auto *index = new DownloadTaskSpecification(m_manager, m_patchMirrors, name, local, -1, this, 0.4);
    auto *sig = new DownloadTaskSpecification(m_manager, m_patchMirrors, name + QStringLiteral(".sig"),
                                              local + QStringLiteral(".sig"), -1, this, 0.4);
    auto *check = new CheckSignatureTaskSpecification(local, QString(), false, this, 0.2);
    connect(check, &CheckSignatureTaskSpecification::checkDone, this,
            &PatchIndexTaskSpecification::onSigCheckDone);
    for (TaskSpecification *child : {static_cast<TaskSpecification *>(index), static_cast<TaskSpecification *>(sig),
                                     static_cast<TaskSpecification *>(check)}) {
        addSubTask(child);
        // A release without patches answers 404 on every mirror; that is no news for the log.
        disconnect(child, &TaskSpecification::message, this, nullptr);
    }
    m_state = TaskRunning;
    executeSubTasks();
}

void PatchIndexTaskSpecification::reset()
{
    dropSubTasksAndReset();
    m_index->clear();
    m_checked = false;
}

void PatchIndexTaskSpecification::onSigCheckDone(bool pass, CheckSignatureTaskSpecification *)
{
    // Set on any verdict, so m_checked means the check ran, whether it passed or not.
    m_checked = true;
    if (!pass) {
        emit message(QStringLiteral("Patch index does not verify; fetching whole files"));
        return;
    }
    // Under a required statement a valid signature is not enough: a missing or different statement
    // hash also leaves the index empty.
    if (m_configuration->requiresStatement() && !namedByStatement()) {
        emit message(QStringLiteral("Patch index is not the one the release statement names; fetching whole files"));
        return;
    }
    // read() clears the index first, so a failed read leaves nothing behind.
    if (!m_index->read(localPath())) {
        emit message(QStringLiteral("Patch index cannot be read; fetching whole files"));
        return;
    }
    emit message(QStringLiteral("Patch index lists %1 patches").arg(m_index->patchCount()));
}

bool PatchIndexTaskSpecification::namedByStatement() const
{
    // With no statement, a null one or no index hash in it, the index counts as unnamed.
    if (!m_statement || m_statement->isNull() || m_statement->patchIndexSha256.isEmpty())
        return false;
    QFile file(localPath());
    Digest sha256(Digest::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !sha256.addData(&file))
        return false;
    // toHex() gives lowercase digits and the comparison is exact, so the statement's hash matches
    // only in lowercase.
    return sha256.result().toHex() == m_statement->patchIndexSha256;
}

void PatchIndexTaskSpecification::subtasksDone()
{
    const TaskState outcome = getStateFromSubTasks();
    // Only a user cancel ends the stage through the base class; the index is emptied so no
    // half-read patches are used.
    if (outcome == TaskUserCanceled || m_userCanceled) {
        m_index->clear();
        ComposedTaskSpecification::subtasksDone();
        return;
    }
    // The check never ran, as when the index or signature could not be fetched from any mirror.
    if (!m_checked)
        emit message(QStringLiteral("No patch index for this release; fetching whole files"));
    // Finished whatever the children's state, so a failed download here never fails the run.
    clearSubTasks();
    finish();
}

ListWithPatchesTaskSpecification::ListWithPatchesTaskSpecification(QObject *parent, double weight)
    : ComposedTaskSpecification(1, weight, parent)
{
}

void ListWithPatchesTaskSpecification::execute()
{
    // Has no work of its own: it only runs the subtasks it was given.
    m_state = TaskRunning;
    executeSubTasks();
}
