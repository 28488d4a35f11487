#ifndef DOWNLOADFILELISTTASKSPECIFICATION_H
#define DOWNLOADFILELISTTASKSPECIFICATION_H

#include "composedtaskspecification.h"
#include "makedownloadreplacelisttaskspecification.h"

#include <QHash>

class RunConfiguration;
class Mirrors;
class QNetworkAccessManager;
class SpeedLimiter;

// Stage 3 of a run: fetches every file of the download list into the working directory,
// up to the configured number of streams at once.
class DownloadFileListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    DownloadFileListTaskSpecification(QList<FileDownloadSpecification> *downloads, QNetworkAccessManager *manager,
                                      Mirrors *mirrors, RunConfiguration *configuration, QObject *parent,
                                      double weight);

    void execute() override;
    void reset() override;
    // The total is the sum of the product ini sizes, whatever the transfers report.
    void timeTick(quint64 &downloadDone, quint64 &downloadTotal, quint64 &speed, bool &downloading) override;

    void makeSubtasksAndStart();
    bool makeSubDirs();
    // The pool patches are fetched through; without one, entries with a patch are fetched whole.
    void setPatchMirrors(Mirrors *patchMirrors) { m_patchMirrors = patchMirrors; }

protected:
    // Ends as every composed task does; a run with patches first logs what they saved.
    void subtasksDone() override;

protected:
    void connectSignals(TaskSpecification *child) override;

private slots:
    // Makes the next download tasks while fewer than a small window are pending or running.
    void topUp();

private:
    QList<FileDownloadSpecification> *m_downloads;
    QNetworkAccessManager *m_manager;
    Mirrors *m_mirrors;
    RunConfiguration *m_configuration;
    quint64 m_totalSize = 0;
    // Shared by every stream; null without a configured limit.
    SpeedLimiter *m_limiter = nullptr;
    // Index in m_downloads of the next file to make a task for.
    qsizetype m_nextToCreate = 0;
    Mirrors *m_patchMirrors = nullptr;
    // Sum of the whole files' sizes, for the closing line of a run with patches.
    quint64 m_wholeSize = 0;
};

#endif
