#ifndef FILEREPLACETASKSPECIFICATION_H
#define FILEREPLACETASKSPECIFICATION_H

#include "composedtaskspecification.h"
#include "makedownloadreplacelisttaskspecification.h"
#include "rollback.h"

#include <QStringList>

class RunConfiguration;

// Installs one file: copies (or unpacks and verifies) the new one beside it under its "_new_"
// name, then puts it in place with the installed copy set aside under its "_old_" name, and on
// success hands its undo records to the stage journal.
// A failure undoes this file's own steps before the task ends.
class FileReplaceTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    FileReplaceTaskSpecification(FileReplaceSpecification &file, QList<QString> *deletes,
                                 RollbackDataList *stageJournal, RunConfiguration *configuration, QObject *parent,
                                 double weight);

    // The stage may run the writing of all new copies first and their putting in place
    // afterwards, as two tasks per file, so that one sync to disk can come in between.
    enum Steps { AllSteps, StagingSteps, PlacingSteps };
    void setSteps(Steps steps) { m_steps = steps; }

    void execute() override;
    void reset() override;
    void subtasksDone() override;

    void makeSubtasksAndStart();
    // Mode 0755 for the listed program names and library suffixes; other files keep theirs.
    static void makeSingleFileExecutable(const QString &path);
    // True for the files makeSingleFileExecutable makes executable (Installation::isExecutableFile).
    static bool isExecutableFile(const QString &path);

private:
    QString destination() const;

    FileReplaceSpecification m_file;
    QList<QString> *m_deletes;
    RollbackDataList *m_stageJournal;
    RollbackDataList m_journal;
    bool m_replaced = false;
    Steps m_steps = AllSteps;
    RunConfiguration *m_configuration;
};

#endif
