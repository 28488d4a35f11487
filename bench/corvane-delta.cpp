// The patch tool that bench/deltas.sh measures: the publisher's writer and the
// updater's applier behind a command line. With -v it prints its peak resident
// memory on stderr.
//
// usage: corvane-delta [-v] diff OLD NEW PATCH
//        corvane-delta [-v] apply OLD PATCH OUT
//        corvane-delta [-v] apply-list LIST     (lines "OLD<TAB>PATCH<TAB>OUT": a whole
//                                               release in one process, as the updater does)

#include "deltapatch.h"
#include "deltawriter.h"

#include <QFile>
#include <QStringList>

#include <cstdio>

#include <sys/resource.h>

int main(int argc, char **argv)
{
    // No application object: it would cost more than applying a small patch, and
    // the benchmark starts one process per file.
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    const bool verbose = !args.isEmpty() && args.first() == QLatin1String("-v");
    if (verbose)
        args.removeFirst();
    const bool list = args.size() == 2 && args.at(0) == QLatin1String("apply-list");
    if (!list && (args.size() != 4 || (args.at(0) != QLatin1String("diff") && args.at(0) != QLatin1String("apply")))) {
        std::fprintf(stderr, "usage: corvane-delta [-v] diff OLD NEW PATCH\n"
                             "       corvane-delta [-v] apply OLD PATCH OUT\n"
                             "       corvane-delta [-v] apply-list LIST\n");
        return 2;
    }
    QString error;
    bool ok = true;
    if (list) {
        QFile file(args.at(1));
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "corvane-delta: cannot read %s\n", qPrintable(args.at(1)));
            return 1;
        }
        while (ok && !file.atEnd()) {
            const QStringList fields = QString::fromLocal8Bit(file.readLine()).chopped(1).split(QLatin1Char('\t'));
            if (fields.size() == 3)
                ok = DeltaPatch::apply(fields.at(0), fields.at(1), fields.at(2), &error);
        }
    } else {
        ok = args.at(0) == QLatin1String("diff") ? DeltaWriter::write(args.at(1), args.at(2), args.at(3), &error)
                                                 : DeltaPatch::apply(args.at(1), args.at(2), args.at(3), &error);
    }
    if (!ok) {
        std::fprintf(stderr, "corvane-delta: %s\n", qPrintable(error));
        return 1;
    }
    if (verbose) {
        struct rusage usage = {};
        getrusage(RUSAGE_SELF, &usage);
        std::fprintf(stderr, "peak_rss_KiB=%ld\n", usage.ru_maxrss);
    }
    return 0;
}
