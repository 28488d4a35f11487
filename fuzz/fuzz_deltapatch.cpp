// Applying a binary patch: the input is the patch, applied to a fixed old file.
// Whatever the patch says, the applier must fail cleanly (no output left) or
// produce exactly the file the patch's header describes.
#include "fuzzsupport.h"

#include "deltapatch.h"

#include <QCryptographicHash>
#include <QFile>

namespace {

// The old file of every input; fuzz/corpus/deltapatch holds patches against it.
QByteArray oldContent()
{
    QByteArray data(4096, Qt::Uninitialized);
    for (int i = 0; i < data.size(); ++i)
        data[i] = char((i * 131 + (i >> 5) * 7) & 0xff);
    return data;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const QByteArray old = oldContent();
    const QByteArray patch(reinterpret_cast<const char *>(data), qsizetype(size));
    fuzz::InputDir dir;
    FUZZ_CHECK(dir.write(QStringLiteral("old"), old) && dir.write(QStringLiteral("patch"), patch),
               dir.path());
    const QString out = dir.file(QStringLiteral("out"));

    DeltaPatch::Options options;
    // Keeps a tiny patch from writing gigabytes; the limit is what callers pass.
    options.maxNewSize = 1 << 20;
    QString error;
    if (!DeltaPatch::apply(dir.file(QStringLiteral("old")), dir.file(QStringLiteral("patch")), out, &error,
                           options)) {
        FUZZ_CHECK(!error.isEmpty(), QString());
        FUZZ_CHECK(!QFile::exists(out), error);
        return 0;
    }
    DeltaPatch::Header header;
    FUZZ_CHECK(DeltaPatch::parseHeader(patch, patch.size(), &header, &error), error);
    QFile result(out);
    FUZZ_CHECK(result.open(QIODevice::ReadOnly), out);
    const QByteArray content = result.readAll();
    FUZZ_CHECK(quint64(content.size()) == header.newSize, QString::number(content.size()));
    FUZZ_CHECK(QCryptographicHash::hash(content, QCryptographicHash::Md5) == header.newMd5, QString());
    return 0;
}
