#ifndef PATCHFILETASKSPECIFICATION_H
#define PATCHFILETASKSPECIFICATION_H

#include "asynctaskspecification.h"
#include "composedtaskspecification.h"
#include "makedownloadreplacelisttaskspecification.h"

class CheckSignatureTaskSpecification;
class RunConfiguration;
class DownloadTaskSpecification;
class Mirrors;
class QNetworkAccessManager;
class SpeedLimiter;

// Makes one file of the download list from its installed copy and a binary patch: fetches
// the patch (through the patch pool, so a mirror that lacks or spoils patches loses its
// place there only), checks its MD5, applies it into the working directory and checks the
// result against the product ini's sums. Any failure falls back to fetching the whole file
// as DownloadFileTaskSpecification does (unpacked into place for a packed entry), so a bad
// patch costs time, never the run.
class PatchFileTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    PatchFileTaskSpecification(const FileDownloadSpecification &file, QNetworkAccessManager *manager,
                               Mirrors *mirrors, Mirrors *patchMirrors, RunConfiguration *configuration,
                               QObject *parent, double weight);

    void execute() override;
    void reset() override;
    void handleOtherTaskCancelled(TaskSpecification *cancelled) override;

    // Bytes fetched for the file: the patch's once its transfer has ended, and the whole
    // file's after a fallback.
    quint64 fetchedBytes() const;
    bool fellBack() const { return m_fallback; }
    // The run's shared download limit, for the patch and a fallback alike; null: none.
    // Set before execute().
    void setSpeedLimiter(SpeedLimiter *limiter) { m_limiter = limiter; }

signals:
    // What is left to fetch for this file changed by delta bytes: the whole file replaces
    // the patch after a fallback.
    void fetchSizeChanged(qint64 delta);

protected:
    void subtasksDone() override;

private slots:
    void onPatchCheckDone(bool pass, CheckSignatureTaskSpecification *task);

private:
    void makePatchSubtasks();
    // Ends the patch's attempt: its children go, and its file with them.
    void dropPatchAttempt();
    void fetchPatchAgain();
    void fallBack();

    FileDownloadSpecification m_file;
    QNetworkAccessManager *m_manager;
    Mirrors *m_mirrors;
    Mirrors *m_patchMirrors;
    RunConfiguration *m_configuration;
    DownloadTaskSpecification *m_patchDownload = nullptr;
    SpeedLimiter *m_limiter = nullptr;
    bool m_fallback = false;
    bool m_siblingCancelled = false;
    bool m_patchArrived = false;
    // A continued patch failed its check: it is fetched once more, whole, before the file is.
    bool m_refetchPatch = false;
    bool m_patchRefetched = false;
};

// Writes a file of the working directory from another file, then checks it against the
// sums it must have: applies a patch to the installed copy, or unpacks a whole packed
// file fetched after a patch failed. A result that fails is removed.
class PatchApplyFunc : public ASyncFunc
{
    Q_OBJECT
public:
    enum Mode { ApplyPatch, Unpack };
    PatchApplyFunc(Mode mode, const QString &source, const QString &patch, const QString &output,
                   const QString &md5, const QString &sha256, qint64 maxSize);
    bool run() override;

private:
    Mode m_mode;
    QString m_source;
    QString m_patch;
    QString m_output;
    QString m_md5;
    QString m_sha256;
    qint64 m_maxSize;
};

class PatchApplyTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT
public:
    PatchApplyTaskSpecification(PatchApplyFunc::Mode mode, const QString &source, const QString &patch,
                                const QString &output, const QString &md5, const QString &sha256,
                                qint64 maxSize, QObject *parent, double weight);
    ASyncFunc *createFunction() override;

private:
    PatchApplyFunc::Mode m_mode;
    QString m_source;
    QString m_patch;
    QString m_output;
    QString m_md5;
    QString m_sha256;
    qint64 m_maxSize;
};

#endif
