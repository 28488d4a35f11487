/*
 * Checks a downloaded release statement on a pool thread and hands the verdict back to the GUI
 * thread. CheckStatementFunc reads the statement under a size cap, parses it, and verifies its
 * signature against the given keys. It then checks the client type, version, expiry and the
 * product ini's SHA-256, writing into a StatementCheckResult it shares with the task. The task
 * makes a fresh result in each createFunction. In runDone it copies the statement after a pass or
 * the refused flag after a failure, emits checkDone, and finishes unless the slot already ended
 * the task.
 */
#include "checkstatementtaskspecification.h"

#include "digest.h"

#include <QFile>

#include <utility>

CheckStatementFunc::CheckStatementFunc(const QString &statementPath, const QString &productIniPath,
                                       const QList<QByteArray> &publicKeys, const QString &clientType,
                                       int version, std::shared_ptr<StatementCheckResult> output)
    : m_statementPath(statementPath)
    , m_productIniPath(productIniPath)
    , m_publicKeys(publicKeys)
    , m_clientType(clientType)
    , m_version(version)
    , m_output(std::move(output))
{
}

bool CheckStatementFunc::readFile(const QString &path, qint64 limit, QByteArray *data)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        emit message(QStringLiteral("Could not open file %1 for reading").arg(path));
        return false;
    }
    // A mirror can send anything under the name; more than a statement can hold is not read.
    *data = file.read(limit + 1);
    // Reading limit + 1 bytes separates a file of exactly limit bytes, which passes, from a longer
    // one, which fails here without the rest being read.
    if (data->size() > limit) {
        emit message(QStringLiteral("Release statement is malformed: larger than %1 bytes").arg(limit));
        return false;
    }
    if (file.error() != QFileDevice::NoError) {
        emit message(QStringLiteral("could not read file %1 correctly").arg(path));
        return false;
    }
    return true;
}

// Clears the shared result first, so an early return never leaves a statement from before in it.
bool CheckStatementFunc::run()
{
    *m_output = StatementCheckResult();
    // Every refusal up to the product ini's digest is the statement's own.
    m_output->statementRefused = true;
    QByteArray bytes;
    if (!readFile(m_statementPath, ReleaseStatement::MaxSize, &bytes))
        return false;

    ReleaseStatement statement;
    QByteArray signedPart;
    QByteArray signature;
    QString error;
    if (!ReleaseStatement::parse(bytes, &statement, &signedPart, &signature, &error)) {
        emit message(QStringLiteral("Release statement is malformed: %1").arg(error));
        return false;
    }
    // Nothing it says counts before the signature does.
    if (!ReleaseStatement::verifySignature(signedPart, signature, m_publicKeys)) {
        emit message(QStringLiteral("Release statement is not signed by a built-in key"));
        return false;
    }
    if (statement.clientType != m_clientType) {
        emit message(QStringLiteral("Release statement for client type %1 is signed for client type %2")
                         .arg(m_clientType, statement.clientType));
        return false;
    }
    if (statement.version != m_version) {
        emit message(QStringLiteral("Release statement for version %1 is signed for version %2")
                         .arg(m_version)
                         .arg(statement.version));
        return false;
    }
    // A statement without an expires line has an invalid time and never expires; one whose expiry
    // equals the current time already counts as expired.
    if (statement.expires.isValid() && statement.expires <= QDateTime::currentDateTimeUtc()) {
        emit message(QStringLiteral("Release statement expired on %1")
                         .arg(statement.expires.toString(Qt::ISODate)));
        return false;
    }

    // From here on a failure lies with the product ini, so statementRefused stays false and the
    // caller can tell the two causes apart.
    m_output->statementRefused = false;
    QFile ini(m_productIniPath);
    Digest hash(Digest::Sha256);
    // A failure to open the ini and a failure while hashing it both end here with the same
    // message.
    if (!ini.open(QIODevice::ReadOnly) || !hash.addData(&ini)) {
        emit message(QStringLiteral("Could not open file %1 for reading").arg(m_productIniPath));
        return false;
    }
    // toHex gives lower-case digits, the only form parse accepts for this field, so equal sums
    // compare equal as bytes.
    if (hash.result().toHex() != statement.productIniSha256) {
        emit message(QStringLiteral("Release statement does not match the product ini"));
        return false;
    }
    // The statement is stored only after every check has passed, so a failed run leaves the
    // default, null statement in the result.
    m_output->statement = statement;
    return true;
}

CheckStatementTaskSpecification::CheckStatementTaskSpecification(QString statementPath, QString productIniPath,
                                                                 QList<QByteArray> publicKeys, QString clientType,
                                                                 int version, QObject *parent, double weight)
    : ASyncTaskSpecification(parent, weight)
    , m_statementPath(std::move(statementPath))
    , m_productIniPath(std::move(productIniPath))
    , m_publicKeys(std::move(publicKeys))
    , m_clientType(std::move(clientType))
    , m_version(version)
{
}

ASyncFunc *CheckStatementTaskSpecification::createFunction()
{
    // Each run gets a new result object, so a worker from an earlier run that is still going
    // writes into its own object, not this one.
    m_statement = ReleaseStatement();
    m_statementRefused = false;
    m_workerOutput = std::make_shared<StatementCheckResult>();
    return new CheckStatementFunc(m_statementPath, m_productIniPath, m_publicKeys, m_clientType, m_version,
                                  m_workerOutput);
}

void CheckStatementTaskSpecification::runDone(bool pass)
{
    // A verdict that arrives after the task was cancelled or reset changes nothing.
    if (m_state != TaskRunning)
        return;
    // Taken over on the GUI thread, once the worker is done with it.
    if (m_workerOutput) {
        // Only the part that fits the verdict is copied: the statement after a pass, the refused
        // flag after a failure; the other keeps the value createFunction set.
        if (pass)
            m_statement = m_workerOutput->statement;
        else
            m_statementRefused = m_workerOutput->statementRefused;
    }
    emit checkDone(pass, this);
    // The parent's slot may have discarded this task; then there is nothing left to end.
    if (m_state != TaskRunning)
        return;
    finish();
}
