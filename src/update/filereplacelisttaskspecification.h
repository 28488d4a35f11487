#ifndef FILEREPLACELISTTASKSPECIFICATION_H
#define FILEREPLACELISTTASKSPECIFICATION_H

#include "composedtaskspecification.h"
#include "makedownloadreplacelisttaskspecification.h"
#include "rollback.h"

class RunConfiguration;

// Stage 4 of a run: creates the missing directories, then installs every file of the replace
// list, as many at a time as there are cores (at least two). Every change goes into one
// journal, which is replayed when any file fails, so a failed stage leaves the installation
// as it found it.
//
// The stage works in two passes: first every new copy is written and verified beside the
// file it replaces, then, after one sync to disk, all of them are put in place, followed by
// another sync. Before the first change the state of the installation is written to the
// install journal in the working directory, so that a run killed at any moment can be undone
// by the next; once everything is in place the journal says so.
class FileReplaceListTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    FileReplaceListTaskSpecification(QList<FileReplaceSpecification> *replaces, QList<QString> *deletes,
                                     RunConfiguration *configuration, QObject *parent, double weight);

    void execute() override;
    // Also takes back whatever a finished stage installed.
    void reset() override;
    void subtasksDone() override;

    void makeSubtasksAndStart();
    int makeSubdirTasks();
    void makeFileReplaceTasks(bool withDirs);

private:
    bool writeJournal();
    void makePlacingTasks();
    // Undoes the stage's changes; the journal on disk goes once they are all undone.
    void rollBack();

    enum Pass { Staging, Placing };
    Pass m_pass = Staging;
    double m_fileWeight = 0.0;
    bool m_journalWritten = false;
    QList<FileReplaceSpecification> *m_replaces;
    QList<QString> *m_deletes;
    RollbackDataList m_journal;
    RunConfiguration *m_configuration;
};

#endif
