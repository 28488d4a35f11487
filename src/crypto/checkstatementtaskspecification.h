#ifndef CHECKSTATEMENTTASKSPECIFICATION_H
#define CHECKSTATEMENTTASKSPECIFICATION_H

#include "asynctaskspecification.h"
#include "releasestatement.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>

// What a statement check leaves: the verified statement, or whether the statement file
// itself was refused (rather than the product ini beside it).
struct StatementCheckResult
{
    ReleaseStatement statement;
    bool statementRefused = false;
};

// Reads and checks a release statement on a pool thread: signed with one of the keys, for
// this client type and version, not expired, and naming the product ini's SHA-256. The
// reason for a refusal goes out as one message.
class CheckStatementFunc : public ASyncFunc
{
    Q_OBJECT
public:
    CheckStatementFunc(const QString &statementPath, const QString &productIniPath,
                       const QList<QByteArray> &publicKeys, const QString &clientType, int version,
                       std::shared_ptr<StatementCheckResult> output);

    bool run() override;

private:
    bool readFile(const QString &path, qint64 limit, QByteArray *data);

    QString m_statementPath;
    QString m_productIniPath;
    QList<QByteArray> m_publicKeys;
    QString m_clientType;
    int m_version;
    // Shared with the task, so that a task released before the worker ends leaves it a valid place to write.
    std::shared_ptr<StatementCheckResult> m_output;
};

// The task form of CheckStatementFunc. The verdict goes out on checkDone before the task
// finishes (it always finishes), so the parent decides whether to fetch again; after a
// pass, statement() holds what was verified.
class CheckStatementTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT
public:
    CheckStatementTaskSpecification(QString statementPath, QString productIniPath, QList<QByteArray> publicKeys,
                                    QString clientType, int version, QObject *parent, double weight);

    ASyncFunc *createFunction() override;
    void runDone(bool pass) override;

    const ReleaseStatement &statement() const { return m_statement; }
    // After a failed check: the statement was unreadable, unsigned, for another type or
    // version, or expired, so whoever served it is at fault.
    bool statementRefused() const { return m_statementRefused; }

signals:
    void checkDone(bool pass, CheckStatementTaskSpecification *task);

private:
    QString m_statementPath;
    QString m_productIniPath;
    QList<QByteArray> m_publicKeys;
    QString m_clientType;
    int m_version;
    ReleaseStatement m_statement;
    bool m_statementRefused = false;
    std::shared_ptr<StatementCheckResult> m_workerOutput;
};

#endif
