#ifndef PATCHINDEXTASKSPECIFICATION_H
#define PATCHINDEXTASKSPECIFICATION_H

#include "composedtaskspecification.h"

class CheckSignatureTaskSpecification;
class RunConfiguration;
class Mirrors;
class QNetworkAccessManager;
struct PatchIndex;
struct ReleaseStatement;

// Runs after the product ini is verified: fetches the release's patch index and its
// ".sig" and, when the signature holds (same key and scheme as the product ini), hands
// the index to the list compilation. It never fails the run: a release without an index
// (every release before patches), a mirror without one, or an index that does not verify
// only means whole files are fetched. The index is fetched through a second pool over the
// same mirrors, so neither a missing index nor a bad one costs a mirror its place among
// those that serve the release's files. A run that requires a release statement uses only
// the index whose SHA-256 the statement names: another index, signed for another release,
// would send it after patches that cannot make this one.
class PatchIndexTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    // index: filled on success, cleared otherwise. patchMirrors: set up here from mirrors and
    // used for the patches later in the run. statement: the run's verified release statement,
    // read when the run requires one.
    PatchIndexTaskSpecification(QNetworkAccessManager *manager, Mirrors *mirrors, Mirrors *patchMirrors,
                                RunConfiguration *configuration, PatchIndex *index, QObject *parent,
                                double weight, const ReleaseStatement *statement = nullptr);

    void execute() override;
    void reset() override;

protected:
    void subtasksDone() override;

private slots:
    void onSigCheckDone(bool pass, CheckSignatureTaskSpecification *task);

private:
    QString localPath() const;
    // The fetched index is the one the run's release statement names.
    bool namedByStatement() const;

    QNetworkAccessManager *m_manager;
    Mirrors *m_mirrors;
    Mirrors *m_patchMirrors;
    RunConfiguration *m_configuration;
    PatchIndex *m_index;
    const ReleaseStatement *m_statement;
    bool m_checked = false;
};

// Stage 2 of a run that uses patches: the patch index, then the list compilation that
// reads it, as one stage with the list compilation's share.
class ListWithPatchesTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    // Both children are added by the caller, in order; they run one after the other.
    ListWithPatchesTaskSpecification(QObject *parent, double weight);
    void execute() override;
};

#endif
