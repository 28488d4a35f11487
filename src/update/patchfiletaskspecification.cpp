#include "patchfiletaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "runconfiguration.h"
#include "deltapatch.h"
#include "downloadfiletaskspecification.h"
#include "downloadtaskspecification.h"
#include "fileunziptaskspecification.h"
#include "mirrors.h"
#include "nofollowfileops.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

PatchApplyFunc::PatchApplyFunc(Mode mode, const QString &source, const QString &patch, const QString &output,
                               const QString &md5, const QString &sha256, qint64 maxSize)
    : m_mode(mode)
    , m_source(source)
    , m_patch(patch)
    , m_output(output)
    , m_md5(md5)
    , m_sha256(sha256)
    , m_maxSize(maxSize)
{
}

bool PatchApplyFunc::run()
{
    // Always written anew: a stale result or anything planted at the name goes first.
    QFile::remove(m_output);
    bool made;
    QString error;
    QByteArray madeMd5;
    if (m_mode == ApplyPatch) {
        DeltaPatch::Options options;
        options.maxNewSize = m_maxSize;
        options.newMd5 = &madeMd5;
        made = DeltaPatch::apply(m_source, m_patch, m_output, &error, options);
    } else {
        FileUnzipFunc unzip(m_source, m_output);
        made = unzip.unzipFile(m_output, m_source);
        error = QStringLiteral("could not unpack %1").arg(m_source);
    }
    if (!made) {
        emit message(QStringLiteral("Could not make %1: %2").arg(m_output, error));
        return false;
    }
    // The product ini (and the release statement) decide, never the patch. The applier hashed
    // every byte it wrote, so its MD5 is judged without reading the file again (a release
    // statement's SHA-256 still takes the read).
    CheckSigFunc check(m_output, m_md5, m_sha256);
    check.setComputedDigests(madeMd5, QByteArray());
    if (!check.run()) {
        emit message(QStringLiteral("Signature check failed for %1").arg(m_output));
        QFile::remove(m_output);
        return false;
    }
    return true;
}

PatchApplyTaskSpecification::PatchApplyTaskSpecification(PatchApplyFunc::Mode mode, const QString &source,
                                                         const QString &patch, const QString &output,
                                                         const QString &md5, const QString &sha256,
                                                         qint64 maxSize, QObject *parent, double weight)
    : ASyncTaskSpecification(parent, weight)
    , m_mode(mode)
    , m_source(source)
    , m_patch(patch)
    , m_output(output)
    , m_md5(md5)
    , m_sha256(sha256)
    , m_maxSize(maxSize)
{
}

ASyncFunc *PatchApplyTaskSpecification::createFunction()
{
    return new PatchApplyFunc(m_mode, m_source, m_patch, m_output, m_md5, m_sha256, m_maxSize);
}

PatchFileTaskSpecification::PatchFileTaskSpecification(const FileDownloadSpecification &file,
                                                       QNetworkAccessManager *manager, Mirrors *mirrors,
                                                       Mirrors *patchMirrors, RunConfiguration *configuration,
                                                       QObject *parent, double weight)
    : ComposedTaskSpecification(1, weight, parent)
    , m_file(file)
    , m_manager(manager)
    , m_mirrors(mirrors)
    , m_patchMirrors(patchMirrors)
    , m_configuration(configuration)
{
}

void PatchFileTaskSpecification::execute()
{
    emit message(QStringLiteral("Patching %1 (%2 KB instead of %3 KB)")
                     .arg(m_file.patchOutput)
                     .arg((m_file.patchSize + 999) / 1000)
                     .arg((m_file.size + 999) / 1000));
    makePatchSubtasks();
}

void PatchFileTaskSpecification::reset()
{
    dropSubTasksAndReset();
    m_patchDownload = nullptr;
    m_fallback = false;
    m_siblingCancelled = false;
    m_patchArrived = false;
    m_refetchPatch = false;
    m_patchRefetched = false;
}

void PatchFileTaskSpecification::handleOtherTaskCancelled(TaskSpecification *cancelled)
{
    // The stage is ending: what fails now must end this task too, not start a fallback.
    m_siblingCancelled = true;
    ComposedTaskSpecification::handleOtherTaskCancelled(cancelled);
}

quint64 PatchFileTaskSpecification::fetchedBytes() const
{
    return (m_patchArrived ? m_file.patchSize : 0) + (m_fallback ? m_file.size : 0);
}

void PatchFileTaskSpecification::makePatchSubtasks()
{
    const QString temp = m_configuration->m_tempDir + QLatin1Char('/');
    const QString patch = temp + m_file.patchLocal;
    const QString output = temp + m_file.patchOutput;
    if (!NoFollowFileOps::makePath(QFileInfo(patch).absolutePath())
        || !NoFollowFileOps::makePath(QFileInfo(output).absolutePath())) {
        fallBack();
        return;
    }
    double applyShare = 1.0;
    if (!m_file.patchFetched) {
        m_patchDownload = new DownloadTaskSpecification(m_manager, m_patchMirrors, m_file.patchPath, patch,
                                                        qint64(m_file.patchSize), this, 0.6);
        m_patchDownload->setSpeedLimiter(m_limiter);
        addSubTask(m_patchDownload);
        auto *check = new CheckSignatureTaskSpecification(patch, m_file.patchMd5, true, this, 0.1);
        connect(check, &CheckSignatureTaskSpecification::checkDone, this,
                &PatchFileTaskSpecification::onPatchCheckDone);
        // Judged on the digest taken on the way in, as a whole file is: no second read.
        DownloadTaskSpecification *download = m_patchDownload;
        connect(download, &TaskSpecification::finished, this, [this, download, check] {
            m_patchArrived = true;
            check->setComputedDigests(download->md5Digest(), QByteArray());
        });
        addSubTask(check);
        applyShare = 0.3;
    }
    addSubTask(new PatchApplyTaskSpecification(PatchApplyFunc::ApplyPatch,
                                               m_configuration->installation().rootPath() + QLatin1Char('/') + m_file.patchBase,
                                               patch, output, m_file.targetMd5, m_file.targetSha256,
                                               m_file.targetSize > 0 ? qint64(m_file.targetSize) : -1, this,
                                               applyShare));
    m_state = TaskRunning;
    executeSubTasks();
}

void PatchFileTaskSpecification::onPatchCheckDone(bool pass, CheckSignatureTaskSpecification *)
{
    if (pass || !m_patchDownload)
        return;
    // A mirror that serves a patch other than the index promised gets no more patch requests.
    if (!m_patchDownload->wasResumed()) {
        m_patchMirrors->removeMirror(m_patchDownload->mirrorData().name);
        return;
    }
    // A continued patch mixes what this mirror sent with what came before, perhaps from
    // another or spoilt on the disk: the mirror is not to blame, and the patch comes again.
    if (!m_patchRefetched) {
        emit message(QStringLiteral("md5 sum for the patch of %1 failed after resuming, fetching the patch again")
                         .arg(m_file.patchOutput));
        m_refetchPatch = true;
    }
}

void PatchFileTaskSpecification::dropPatchAttempt()
{
    QFile::remove(m_configuration->m_tempDir + QLatin1Char('/') + m_file.patchLocal);
    clearSubTasks();
    m_cancelPropagated = false;
    m_patchDownload = nullptr;
}

void PatchFileTaskSpecification::fetchPatchAgain()
{
    dropPatchAttempt();
    m_refetchPatch = false;
    m_patchRefetched = true;
    m_file.patchFetched = false;
    makePatchSubtasks();
}

void PatchFileTaskSpecification::fallBack()
{
    emit message(QStringLiteral("Patch for %1 not used, fetching the whole file").arg(m_file.patchOutput));
    dropPatchAttempt();
    const QString temp = m_configuration->m_tempDir + QLatin1Char('/');
    m_fallback = true;
    m_state = TaskRunning;
    // The patch's bytes leave the progress with its transfer; the whole file's come instead.
    emit fetchSizeChanged(qint64(m_file.size) - (m_file.patchFetched ? 0 : qint64(m_file.patchSize)));

    FileDownloadSpecification whole = m_file;
    whole.patchPath.clear();
    const bool packed = m_file.patchOutput != m_file.fileName;
    auto *download = new DownloadFileTaskSpecification(whole, m_manager, m_mirrors, m_configuration, this,
                                                       packed ? 0.8 : 1.0);
    download->setSpeedLimiter(m_limiter);
    addSubTask(download);
    // The install stage expects the packed entry's file unpacked under its installed name.
    if (packed)
        addSubTask(new PatchApplyTaskSpecification(PatchApplyFunc::Unpack, temp + m_file.fileName, QString(),
                                                   temp + m_file.patchOutput, m_file.targetMd5,
                                                   m_file.targetSha256, -1, this, 0.2));
    executeSubTasks();
}

void PatchFileTaskSpecification::subtasksDone()
{
    const TaskState outcome = getStateFromSubTasks();
    if (outcome == TaskFinished) {
        if (!m_fallback) {
            const QString temp = m_configuration->m_tempDir + QLatin1Char('/');
            QFile::remove(temp + m_file.patchLocal);
            // Checked as it was written, like a fetched file: the install stage may take it.
            m_configuration->m_hashedFiles.insert(m_file.patchOutput, FileStamp::of(temp + m_file.patchOutput));
        }
        releaseSubTasks();
        m_patchDownload = nullptr;
    } else if (!m_fallback && outcome == TaskErrorCanceled && !m_userCanceled && !m_siblingCancelled) {
        if (m_refetchPatch)
            fetchPatchAgain();
        else
            fallBack();
        return;
    }
    ComposedTaskSpecification::subtasksDone();
}
