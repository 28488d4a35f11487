/*
 * Builds the update's stages as subtasks of one composed task and starts them. The stages share
 * state owned here: the ini stage writes the verified statement into m_statement, which the list
 * and patch index stages read. The list stage fills m_fileSpecs, whose downloads, replaces and
 * deletes the later stages take by pointer. reset clears all of it, so the next
 * makeSubtasksAndStart begins from nothing.
 */
#include "maintaskspecification.h"

#include "downloadfilelisttaskspecification.h"
#include "filedeletelisttaskspecification.h"
#include "filereplacelisttaskspecification.h"
#include "inidownloadtaskspecification.h"
#include "mirrors.h"
#include "runconfiguration.h"
#include "patchindextaskspecification.h"

MainTaskSpecification::MainTaskSpecification(QNetworkAccessManager *networkManager, Mirrors *mirrors,
                                             RunConfiguration *configuration, QObject *parent, double share,
                                             bool usePatches)
    : ComposedTaskSpecification(1, share, parent)
    , m_networkManager(networkManager)
    , m_mirrors(mirrors)
    , m_configuration(configuration)
    , m_usePatches(usePatches)
    , m_patchMirrors(new Mirrors(this))
{
}

void MainTaskSpecification::execute()
{
    emit message(QStringLiteral("Starting update process"));
    makeSubtasksAndStart();
}

void MainTaskSpecification::reset()
{
    // Without clearing these, a rerun would start from the previous run's lists, statement and
    // index.
    dropSubTasksAndReset();
    m_fileSpecs.clear();
    m_statement = ReleaseStatement();
    m_patchIndex.clear();
}

void MainTaskSpecification::makeSubtasksAndStart()
{
    // The stages get pointers into this task's members, so those must stay in place while the
    // subtasks run.
    addSubTask(new IniDownloadTaskSpecification(m_networkManager, m_mirrors, m_configuration, this, 0.1,
                                                &m_statement));
    if (m_usePatches) {
        // The index takes no share of the progress: it is a few hundred bytes, and most
        // releases have none.
        auto *lists = new ListWithPatchesTaskSpecification(this, 0.05);
        lists->addSubTask(new PatchIndexTaskSpecification(m_networkManager, m_mirrors, m_patchMirrors,
                                                          m_configuration, &m_patchIndex, lists, 0.0,
                                                          &m_statement));
        lists->addSubTask(new MakeDownloadReplaceListTaskSpecification(m_configuration, m_fileSpecs, lists, 1.0,
                                                                       &m_statement, &m_patchIndex));
        addSubTask(lists);
    } else {
        addSubTask(new MakeDownloadReplaceListTaskSpecification(m_configuration, m_fileSpecs, this, 0.05,
                                                                &m_statement));
    }
    // Takes the download list by pointer, so it sees what the list stage wrote before it.
    auto *downloads = new DownloadFileListTaskSpecification(&m_fileSpecs.downloads, m_networkManager, m_mirrors,
                                                            m_configuration, this, 0.4);
    // The downloads reach patches through the same pool the index stage was given.
    downloads->setPatchMirrors(m_patchMirrors);
    addSubTask(downloads);
    addSubTask(new FileReplaceListTaskSpecification(&m_fileSpecs.replaces, &m_fileSpecs.deletes, m_configuration,
                                                    this, 0.4));
    addSubTask(new FileDeleteListTaskSpecification(&m_fileSpecs.deletes, m_configuration->installation(), this, 0.05));
    // The state is set before executeSubTasks starts the first stage.
    m_state = TaskRunning;
    executeSubTasks();
}
