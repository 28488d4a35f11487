#ifndef INIDOWNLOADTASKSPECIFICATION_H
#define INIDOWNLOADTASKSPECIFICATION_H

#include "composedtaskspecification.h"

class CheckSignatureTaskSpecification;
class CheckStatementTaskSpecification;
class RunConfiguration;
class DownloadTaskSpecification;
class Mirrors;
class QNetworkAccessManager;
class ReleaseStatement;

// Stage 1 of a run: brings the product ini and its ".sig" into the working directory and
// verifies the signature. A failed verification fetches both again, up to 1000 times.
// When the configuration has release statement keys, the statement comes along and must
// verify too (a refused statement costs its mirror its place in the pool); the verified
// statement goes to `statement` for the stages after. Such a run also refuses a version
// older than the installed one unless the configuration allows the downgrade.
class IniDownloadTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    IniDownloadTaskSpecification(QNetworkAccessManager *manager, Mirrors *mirrors,
                                 RunConfiguration *configuration, QObject *parent, double weight,
                                 ReleaseStatement *statement = nullptr);

    void execute() override;
    void reset() override;

    void makeSubtasksAndStart();

public slots:
    // Connected to the check's checkDone; runs inside that emission.
    void onSigCheckDone(bool pass, CheckSignatureTaskSpecification *task);
    void onStatementCheckDone(bool pass, CheckStatementTaskSpecification *task);

private:
    // Counts a failed check and fetches again, or gives up after the 1000th retry.
    void retryOrAbort(const QString &retrying, const QString &aborting);
    bool refuseDowngrade();

    QNetworkAccessManager *m_manager;
    Mirrors *m_mirrors;
    RunConfiguration *m_configuration;
    ReleaseStatement *m_statement;
    DownloadTaskSpecification *m_statementDownload = nullptr;
    int m_failedChecks = 0;
};

#endif
