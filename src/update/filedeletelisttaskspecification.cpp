/*
 * Deletes each path of the delete list under the installation root, one child task per path run
 * one at a time, taking the list as it stands when the stage starts.
 */
#include "filedeletelisttaskspecification.h"

#include "filedeletetaskspecification.h"

#include <utility>

FileDeleteListTaskSpecification::FileDeleteListTaskSpecification(QList<QString> *deletes,
                                                                 const Installation &installation,
                                                                 QObject *parent, double weight)
    : ComposedTaskSpecification(1, weight, parent)
    , m_deletes(deletes)
    , m_installation(installation)
{
}

void FileDeleteListTaskSpecification::execute()
{
    emit message(QStringLiteral("Starting deleting files"));
    makeSubtasksAndStart();
}

void FileDeleteListTaskSpecification::reset()
{
    dropSubTasksAndReset();
}

void FileDeleteListTaskSpecification::makeSubtasksAndStart()
{
    const QString root = m_installation.rootPath() + QLatin1Char('/');
    // An empty list gives weight 0 and no children, which avoids a division by zero.
    const double weight = m_deletes->isEmpty() ? 0.0 : 1.0 / m_deletes->size();
    for (const QString &path : std::as_const(*m_deletes))
        addSubTask(new FileDeleteTaskSpecification(false, root + path, this, weight));
    m_state = TaskRunning;
    executeSubTasks();
}
