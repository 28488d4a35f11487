#include "inidownloadtaskspecification.h"

#include "checksignaturetaskspecification.h"
#include "checkstatementtaskspecification.h"
#include "runconfiguration.h"
#include "downloadtaskspecification.h"
#include "mirrors.h"
#include "releasestatement.h"
#include "updateinidata.h"

#include <QFileInfo>

IniDownloadTaskSpecification::IniDownloadTaskSpecification(QNetworkAccessManager *manager, Mirrors *mirrors,
                                                           RunConfiguration *configuration, QObject *parent,
                                                           double weight, ReleaseStatement *statement)
    : ComposedTaskSpecification(1, weight, parent)
    , m_manager(manager)
    , m_mirrors(mirrors)
    , m_configuration(configuration)
    , m_statement(statement)
{
}

void IniDownloadTaskSpecification::execute()
{
    emit message(QStringLiteral("Download / check product ini"));
    if (m_configuration->requiresStatement() && refuseDowngrade())
        return;
    makeSubtasksAndStart();
}

bool IniDownloadTaskSpecification::refuseDowngrade()
{
    // The latest-version answer is unauthenticated, and an older release carries a valid
    // statement of its own: only the installed version tells a rollback apart.
    const int installed = UpdateIniData::installedVersion(m_configuration->installation());
    const int wanted = m_configuration->m_clientVersion;
    if (wanted >= installed || m_configuration->m_allowDowngrade)
        return false;
    emit message(QStringLiteral("Version %1 is older than the installed version %2; not downgrading "
                                "(name the version with --allow-downgrade to install it)")
                     .arg(wanted)
                     .arg(installed));
    errorCancel();
    return true;
}

void IniDownloadTaskSpecification::reset()
{
    dropSubTasksAndReset();
    m_failedChecks = 0;
    m_statementDownload = nullptr;
    if (m_statement)
        *m_statement = ReleaseStatement();
}

void IniDownloadTaskSpecification::makeSubtasksAndStart()
{
    const QString name = m_configuration->m_clientType + QStringLiteral(".ini");
    const QString local = m_configuration->m_tempDir + QLatin1Char('/') + name;
    const QString sigName = name + QStringLiteral(".sig");
    const QString sigLocal = local + QStringLiteral(".sig");

    // Files left by an interrupted session are reused once; after a failed check both come fresh.
    double checkWeight = 1.0;
    if (m_failedChecks >= 1 || !QFileInfo::exists(local)) {
        addSubTask(new DownloadTaskSpecification(m_manager, m_mirrors, name, local, -1, this, 0.3333));
        checkWeight = 0.6667;
    }
    if (m_failedChecks >= 1 || !QFileInfo::exists(sigLocal)) {
        addSubTask(new DownloadTaskSpecification(m_manager, m_mirrors, sigName, sigLocal, -1, this, 0.3333));
        checkWeight -= 0.3333;
    }

    const bool strict = m_configuration->requiresStatement();
    const QString statementName = ReleaseStatement::fileName(m_configuration->m_clientType);
    const QString statementLocal = m_configuration->m_tempDir + QLatin1Char('/') + statementName;
    m_statementDownload = nullptr;
    if (strict) {
        // The statement's share comes out of the checks', so the total stays 1.
        if (m_failedChecks >= 1 || !QFileInfo::exists(statementLocal)) {
            m_statementDownload = new DownloadTaskSpecification(m_manager, m_mirrors, statementName, statementLocal,
                                                                -1, this, 0.2);
            addSubTask(m_statementDownload);
            checkWeight -= 0.2;
        }
        checkWeight /= 2;
    }

    auto *check = new CheckSignatureTaskSpecification(local, QString(), false, this, checkWeight);
    connect(check, &CheckSignatureTaskSpecification::checkDone, this,
            &IniDownloadTaskSpecification::onSigCheckDone);
    addSubTask(check);

    if (strict) {
        auto *statementCheck = new CheckStatementTaskSpecification(
            statementLocal, local, m_configuration->m_statementKeys, m_configuration->m_clientType,
            m_configuration->m_clientVersion, this, checkWeight);
        connect(statementCheck, &CheckStatementTaskSpecification::checkDone, this,
                &IniDownloadTaskSpecification::onStatementCheckDone);
        addSubTask(statementCheck);
    }

    m_state = TaskRunning;
    executeSubTasks();
}

void IniDownloadTaskSpecification::onSigCheckDone(bool pass, CheckSignatureTaskSpecification *)
{
    if (pass)
        return;
    retryOrAbort(QStringLiteral("Could not verify the product ini file. Retrying"),
                 QStringLiteral("Could not verify the product ini file. Aborting"));
}

void IniDownloadTaskSpecification::onStatementCheckDone(bool pass, CheckStatementTaskSpecification *task)
{
    if (pass) {
        if (m_statement)
            *m_statement = task->statement();
        return;
    }
    // A statement that is unsigned, or signed for another release, says the mirror serves
    // something else under this version; a mismatch with the product ini may come from
    // fetching the two from different mirrors and blames no one.
    if (task->statementRefused() && m_statementDownload)
        m_mirrors->removeMirror(m_statementDownload->mirrorData().name);
    retryOrAbort(QStringLiteral("Could not verify the release statement. Retrying"),
                 QStringLiteral("Could not verify the release statement. Aborting"));
}

void IniDownloadTaskSpecification::retryOrAbort(const QString &retrying, const QString &aborting)
{
    ++m_failedChecks;
    const bool abort = m_failedChecks > 1000;
    emit message(abort ? aborting : retrying);
    // The check goes on to finish() after this slot: it must no longer reach this task.
    clearSubTasks();
    if (abort) {
        errorCancel();
        return;
    }
    // A retry would clear the user's cancel request along with the rest of the state.
    if (m_userCanceled) {
        userCancel();
        return;
    }
    TaskSpecification::reset();
    makeSubtasksAndStart();
}
