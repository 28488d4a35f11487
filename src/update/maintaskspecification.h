#ifndef MAINTASKSPECIFICATION_H
#define MAINTASKSPECIFICATION_H

#include "composedtaskspecification.h"
#include "makedownloadreplacelisttaskspecification.h"
#include "patchindex.h"
#include "releasestatement.h"

class RunConfiguration;
class Mirrors;
class QNetworkAccessManager;

// The root task of an update run: its five stages one after another, with the progress
// shares 0.1, 0.05, 0.4, 0.4 and 0.05. Owns the lists that the stages hand on.
class MainTaskSpecification : public ComposedTaskSpecification
{
    Q_OBJECT
public:
    // usePatches false: the run neither asks for the patch index nor uses patches, as an
    // updater without them would (tests compare the two).
    MainTaskSpecification(QNetworkAccessManager *networkManager, Mirrors *mirrors, RunConfiguration *configuration,
                          QObject *parent, double share, bool usePatches = true);

    void execute() override;
    void reset() override;

    void makeSubtasksAndStart();

private:
    QNetworkAccessManager *m_networkManager;
    Mirrors *m_mirrors;
    RunConfiguration *m_configuration;
    FileSpecifications m_fileSpecs;
    // The run's verified release statement, when the configuration asks for one.
    ReleaseStatement m_statement;
    bool m_usePatches;
    // The verified patch index, and the pool its patches are fetched through.
    PatchIndex m_patchIndex;
    Mirrors *m_patchMirrors;
};

#endif
