/*
 * Tests the LibTomCrypt wrappers from tomcryptutil: library registration in crypt_init, RSA key
 * creation, saving and loading keys from files and buffers, message signing and verification, and
 * the read_file and write_file helpers together with their exception texts. initTestCase registers
 * the library and makes one signing key, an unrelated key and a public copy of the signer loaded
 * from a zero-padded 2048-byte buffer, and later tests share these. Failures are observed as
 * crypt_exception text through thrownText, and keys are held in Key so they are freed even when a
 * check returns early. Scratch files are written into one QTemporaryDir.
 */
#include "publickey.h"
#include "testmain.h"
#include "tomcryptutil.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdlib>
#include <deque>
#include <functional>
#include <string>

namespace {

// Owns a key record so a failed QVERIFY does not leak it.
struct Key
{
    // Value-initialised so an unused record is zeroed; loaded tells clear whether rsa_free is due,
    // so a key that was never loaded is never freed.
    Rsa_key key{};
    bool loaded = false;
    Key() = default;
    // Copying is deleted because two copies would both free the same key data.
    Key(const Key &) = delete;
    Key &operator=(const Key &) = delete;
    ~Key() { clear(); }
    Rsa_key *get() { return &key; }
    void clear()
    {
        if (loaded)
            rsa_free(&key);
        loaded = false;
    }
};

// Exports into a 2048-byte scratch buffer and trims it to the length rsa_export reports; any
// failure gives an empty array, which never equals a real export.
QByteArray exportKey(Rsa_key *key, int type)
{
    QByteArray out(2048, '\0');
    unsigned long len = out.size();
    if (rsa_export(reinterpret_cast<unsigned char *>(out.data()), &len, type, key) != CRYPT_OK)
        return QByteArray();
    out.truncate(int(len));
    return out;
}

// Signs into a 512-byte buffer and trims it to the length sign_msg reports; for the 1024-bit keys
// here that is 128 bytes, as verify() checks.
QByteArray sign(Rsa_key *key, const QByteArray &msg)
{
    QByteArray sig(512, '\0');
    unsigned long len = sig.size();
    sign_msg(key, reinterpret_cast<const unsigned char *>(msg.constData()), msg.size(),
             reinterpret_cast<unsigned char *>(sig.data()), &len);
    sig.truncate(int(len));
    return sig;
}

// The signature is passed on as a mutable pointer, so it is taken by value and the caller's array
// is not handed to verify_msg.
bool verify(Rsa_key *key, const QByteArray &msg, QByteArray sig)
{
    return verify_msg(key, reinterpret_cast<const unsigned char *>(msg.constData()), msg.size(),
                      reinterpret_cast<unsigned char *>(sig.data()), sig.size());
}

// Runs f and returns the crypt_exception text, or a marker when nothing was thrown.
QString thrownText(const std::function<void()> &f)
{
    try {
        f();
    } catch (const crypt_exception &e) {
        return QString::fromLocal8Bit(e.what());
    }
    return QStringLiteral("<no exception>");
}

// Random bytes from the global generator, used both as file content and as padding after a key.
QByteArray randomBytes(int n)
{
    QByteArray b(n, '\0');
    for (char &c : b)
        c = char(QRandomGenerator::global()->bounded(256));
    return b;
}

} // namespace

class tst_TomCryptUtil : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void registrationFailure_data();
    void registrationFailure();

    void verify_data();
    void verify();

    void keyFileRoundTrip_data();
    void keyFileRoundTrip();
    void keyBufferIgnoresTrailingBytes();
    void builtInKeyIsPublic1024();
    void saveKeyErrors();
    void loadKeyFromBadFile_data();
    void loadKeyFromBadFile();
    void loadKeyFromBadBuffer_data();
    void loadKeyFromBadBuffer();

    void readFile_data();
    void readFile();
    void readFileErrors();
    void writeFile();
    void writeFileErrors_data();
    void writeFileErrors();

private:
    // All scratch files live in m_dir, which QTemporaryDir removes when the test object is
    // destroyed.
    QString path(const QString &name) const { return m_dir.filePath(name); }

    QTemporaryDir m_dir;
    Key m_signer;   // private key
    Key m_public;   // its public half, imported as the program imports PUBLIC_KEY
    Key m_other;    // an unrelated private key
};

void tst_TomCryptUtil::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // crypt_init must set the global hash and generator indexes used for signing and verifying;
    // they are compared with fresh lookups by name.
    crypt_init();
    QCOMPARE(hash_idx, find_hash("sha1"));
    QCOMPARE(prng_idx, find_prng("sprng"));

    create_key(m_signer.get());
    m_signer.loaded = true;
    create_key(m_other.get());
    m_other.loaded = true;
    QCOMPARE(m_signer.key.type, int(PK_PRIVATE));
    // rsa_get_size gives the modulus size in bytes, so 128 means a 1024-bit key.
    QCOMPARE(rsa_get_size(m_signer.get()), 128);

    // The public export is 140 bytes; padding it with zeros to 2048 and loading with that length
    // matches how builtInKeyIsPublic1024 loads PUBLIC_KEY.
    QByteArray buf = exportKey(m_signer.get(), PK_PUBLIC);
    QCOMPARE(buf.size(), 140);
    buf.append(2048 - buf.size(), '\0');
    load_key(m_public.get(), reinterpret_cast<const unsigned char *>(buf.constData()), buf.size());
    m_public.loaded = true;
    QCOMPARE(m_public.key.type, int(PK_PUBLIC));
}

// Frees the three keys explicitly; their destructors then find loaded false and do nothing.
void tst_TomCryptUtil::cleanupTestCase()
{
    m_signer.clear();
    m_public.clear();
    m_other.clear();
}

void tst_TomCryptUtil::registrationFailure_data()
{
    QTest::addColumn<bool>("fillGenerators");
    QTest::newRow("no room for the generator") << true;
    QTest::newRow("no room for the hash") << false;
}

// The library's tables hold 32 entries; filling them with look-alikes makes registration fail.
void tst_TomCryptUtil::registrationFailure()
{
    QFETCH(bool, fillGenerators);
    // Deques keep their elements in place as they grow, so each filler's name pointer and each
    // descriptor address given to the library stay valid until they are unregistered.
    std::deque<std::string> names;
    std::deque<ltc_prng_descriptor> prngs;
    std::deque<ltc_hash_descriptor> hashes;

    // Removing the real descriptor makes crypt_init register it again, and that registration is
    // what fails once the table is full of fillers.
    if (fillGenerators)
        QVERIFY(unregister_prng(&sprng_desc) == CRYPT_OK);
    else
        QVERIFY(unregister_hash(&sha1_desc) == CRYPT_OK);
    // 64 attempts are more than the table holds; the loop stops at the first registration that
    // returns -1.
    for (int i = 0; i < 64; ++i) {
        names.push_back("filler" + std::to_string(i));
        int result;
        if (fillGenerators) {
            prngs.push_back(sprng_desc);
            prngs.back().name = names.back().c_str();
            result = register_prng(&prngs.back());
        } else {
            hashes.push_back(sha1_desc);
            hashes.back().name = names.back().c_str();
            result = register_hash(&hashes.back());
        }
        if (result == -1)
            break;
    }

    // The text is captured before the fillers are unregistered, so the tables are cleared even
    // when the comparison below fails and returns early.
    const QString text = thrownText([] { crypt_init(); });

    for (const auto &d : prngs)
        unregister_prng(&d);
    for (const auto &d : hashes)
        unregister_hash(&d);
    // Both rows expect the same text naming sha1, whichever table was filled.
    QCOMPARE(text, QStringLiteral("Error registering sha1"));

    // Registering again on the cleared tables must give working indexes, and a sign-and-verify
    // pair shows the shared keys still work for later tests.
    crypt_init();
    QCOMPARE(hash_idx, find_hash("sha1"));
    QCOMPARE(prng_idx, find_prng("sprng"));
    QVERIFY(::verify(m_public.get(), "after", sign(m_signer.get(), "after")));
}

// Throws marks cases where verification fails by throwing rather than by returning false.
enum Outcome { Valid, Invalid, Throws };

void tst_TomCryptUtil::verify_data()
{
    QTest::addColumn<QByteArray>("signedMessage");
    QTest::addColumn<QByteArray>("checkedMessage");
    QTest::addColumn<bool>("otherSigner");
    QTest::addColumn<int>("sigSize");       // 0: as signed; else truncated or padded to this
    QTest::addColumn<int>("flipByte");      // -1: none
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("text");      // exact exception text, empty: any "rsa_verify_hash: "

    const QByteArray msg("[files]\nupdate=0123::45\n");
    QTest::newRow("valid") << msg << msg << false << 0 << -1 << int(Valid) << QString();
    QTest::newRow("empty message") << QByteArray() << QByteArray() << false << 0 << -1
                                   << int(Valid) << QString();
    QTest::newRow("binary message") << QByteArray(3000, '\0') << QByteArray(3000, '\0') << false
                                    << 0 << -1 << int(Valid) << QString();
    // A matching key over different data returns false without throwing, whereas a wrong key, a
    // changed byte or a wrong length throws.
    QTest::newRow("same key, other data") << msg << msg + "x" << false << 0 << -1 << int(Invalid)
                                          << QString();
    QTest::newRow("same key, empty vs data") << QByteArray() << msg << false << 0 << -1
                                             << int(Invalid) << QString();
    QTest::newRow("made with another key") << msg << msg << true << 0 << -1 << int(Throws)
                                           << QString();
    // Index 127 is the last byte of the 128-byte signature and 64 is one in its middle; only the
    // low bit is flipped.
    QTest::newRow("altered last byte") << msg << msg << false << 0 << 127 << int(Throws) << QString();
    QTest::newRow("altered middle byte") << msg << msg << false << 0 << 64 << int(Throws) << QString();
    // Lengths one short of and one over 128 are rejected with exact text; the longer signature is
    // padded with a 0x5a byte.
    QTest::newRow("127 bytes") << msg << msg << false << 127 << -1 << int(Throws)
                               << QStringLiteral("rsa_verify_hash: Invalid input packet.");
    QTest::newRow("129 bytes") << msg << msg << false << 129 << -1 << int(Throws)
                               << QStringLiteral("rsa_verify_hash: Invalid input packet.");
    // flipByte −2 is a marker for clearing the signature rather than flipping a byte.
    QTest::newRow("empty signature") << msg << msg << false << 0 << -2 << int(Throws)
                                     << QStringLiteral("rsa_verify_hash: Invalid input packet.");
}

void tst_TomCryptUtil::verify()
{
    QFETCH(QByteArray, signedMessage);
    QFETCH(QByteArray, checkedMessage);
    QFETCH(bool, otherSigner);
    QFETCH(int, sigSize);
    QFETCH(int, flipByte);
    QFETCH(int, outcome);
    QFETCH(QString, text);

    QByteArray sig = sign(otherSigner ? m_other.get() : m_signer.get(), signedMessage);
    // Every signature from these 1024-bit keys is 128 bytes before alteration, which the sigSize
    // and flipByte values rely on.
    QCOMPARE(sig.size(), 128);
    // For example sigSize 127 keeps the first 127 bytes, and sigSize 129 appends one 0x5a byte.
    if (sigSize > 0)
        sig = sigSize < sig.size() ? sig.left(sigSize) : sig + QByteArray(sigSize - sig.size(), '\x5a');
    if (flipByte >= 0)
        sig[flipByte] = char(sig[flipByte] ^ 0x01);
    if (flipByte == -2)
        sig.clear();

    if (outcome == Throws) {
        const QString thrown = thrownText([&] { ::verify(m_public.get(), checkedMessage, sig); });
        // An empty text column accepts any message starting with "rsa_verify_hash: ", for failures
        // whose detail is left open.
        if (text.isEmpty())
            QVERIFY2(thrown.startsWith(QStringLiteral("rsa_verify_hash: ")), qPrintable(thrown));
        else
            QCOMPARE(thrown, text);
    } else {
        // result starts as the opposite of the expected answer, so the comparison can pass only if
        // verify actually ran and returned that answer.
        bool result = !(outcome == Valid);
        const QString thrown = thrownText([&] { result = ::verify(m_public.get(), checkedMessage, sig); });
        QCOMPARE(thrown, QStringLiteral("<no exception>"));
        QCOMPARE(result, outcome == Valid);
    }
}

void tst_TomCryptUtil::keyFileRoundTrip_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<int>("expectedType");
    // save_key writes the private key only for type 1; 0 and any other value save the public half.
    QTest::newRow("private (1)") << 1 << int(PK_PRIVATE);
    QTest::newRow("public (0)") << 0 << int(PK_PUBLIC);
    QTest::newRow("public (any other value)") << 7 << int(PK_PUBLIC);
}

void tst_TomCryptUtil::keyFileRoundTrip()
{
    QFETCH(int, type);
    QFETCH(int, expectedType);
    const QString file = path(QStringLiteral("roundtrip-%1.key").arg(type));
    // A longer file must be truncated to the key file size.
    {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(5000, 'z'));
    }

    // save_key must cut the 5000-byte file down to exactly 2048 bytes.
    save_key(m_signer.get(), type, QFile::encodeName(file).constData());
    QCOMPARE(QFileInfo(file).size(), qint64(2048));

    Key loaded;
    load_key(loaded.get(), QFile::encodeName(file).constData());
    loaded.loaded = true;
    QCOMPARE(loaded.key.type, expectedType);
    // The reloaded key must export byte for byte the same as the original in the saved type.
    QCOMPARE(exportKey(loaded.get(), expectedType), exportKey(m_signer.get(), expectedType));

    QFile f(file);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray content = f.readAll();
    const QByteArray der = exportKey(m_signer.get(), expectedType);
    // The file holds the DER export followed by zero bytes up to 2048.
    QVERIFY(content.startsWith(der));
    QCOMPARE(content.mid(der.size()), QByteArray(2048 - der.size(), '\0'));

    // Only a reloaded private key can sign; its signature must pass the public copy of the
    // original key.
    if (expectedType == PK_PRIVATE) {
        const QByteArray sig = sign(loaded.get(), "reloaded");
        QVERIFY(::verify(m_public.get(), "reloaded", sig));
    }
}

// For both key types, loading DER followed by random filler up to 2048 bytes must give back
// exactly the same key, so load_key reads only the encoded key and ignores the trailing bytes.
void tst_TomCryptUtil::keyBufferIgnoresTrailingBytes()
{
    for (int type : {int(PK_PUBLIC), int(PK_PRIVATE)}) {
        const QByteArray der = exportKey(m_signer.get(), type);
        const QByteArray buf = der + randomBytes(2048 - der.size());
        Key key;
        load_key(key.get(), reinterpret_cast<const unsigned char *>(buf.constData()), buf.size());
        key.loaded = true;
        QCOMPARE(key.key.type, type);
        QCOMPARE(exportKey(key.get(), type), der);
    }
}

// The built-in PUBLIC_KEY is loaded with length 2048, like the padded buffer in initTestCase; it
// must be a public 1024-bit key with exponent 65537 whose first 140 bytes are exactly its own DER
// export.
void tst_TomCryptUtil::builtInKeyIsPublic1024()
{
    Key key;
    load_key(key.get(), PUBLIC_KEY, 2048);
    key.loaded = true;
    QCOMPARE(key.key.type, int(PK_PUBLIC));
    QCOMPARE(rsa_get_size(key.get()), 128);
    QCOMPARE(ltc_mp.get_int(key.key.e), 65537ul);
    const QByteArray der = exportKey(key.get(), PK_PUBLIC);
    QCOMPARE(der.size(), 140);
    QCOMPARE(QByteArray(reinterpret_cast<const char *>(PUBLIC_KEY), 140), der);
}

void tst_TomCryptUtil::saveKeyErrors()
{
    // Exporting the private half of a public key fails before the file is touched.
    const QString file = path(QStringLiteral("untouched.key"));
    {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("keep me");
    }
    // Type 1 asks for a private half that a public key lacks; the throw must come from rsa_export,
    // and the file must still hold its old content.
    const QString exportText = thrownText(
        [&] { save_key(m_public.get(), 1, QFile::encodeName(file).constData()); });
    QVERIFY2(exportText.startsWith(QStringLiteral("rsa_export: ")), qPrintable(exportText));
    QFile f(file);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("keep me"));

    // A missing directory makes the open fail, and the message names the full path.
    const QString missingDir = path(QStringLiteral("no-such-dir/key"));
    QCOMPARE(thrownText([&] { save_key(m_signer.get(), 0, QFile::encodeName(missingDir).constData()); }),
             QStringLiteral("Cannot open file for writing: ") + missingDir);
}

void tst_TomCryptUtil::loadKeyFromBadBuffer_data()
{
    QTest::addColumn<QByteArray>("content");   // "cut": the first half of a public key
    QTest::newRow("empty") << QByteArray("");
    QTest::newRow("one byte") << QByteArray("\x30", 1);
    QTest::newRow("sequence header only") << QByteArray("\x30\x81\x89", 3);
    QTest::newRow("first half of a key") << QByteArray("cut");
}

void tst_TomCryptUtil::loadKeyFromBadBuffer()
{
    QFETCH(QByteArray, content);
    // The "cut" marker is replaced by the first 70 bytes of the 140-byte public export, made here
    // because the key exists only at run time.
    if (content == "cut")
        content = exportKey(m_signer.get(), PK_PUBLIC).left(70);
    Key key;
    const QString text = thrownText([&] {
        load_key(key.get(), reinterpret_cast<const unsigned char *>(content.constData()),
                 static_cast<unsigned long>(content.size()));
        // loaded is set only if load_key returns, so Key never calls rsa_free after a failed
        // import.
        key.loaded = true;
    });
    // Every bad buffer, the empty one included, must fail inside rsa_import.
    QVERIFY2(text.startsWith(QStringLiteral("rsa_import: ")), qPrintable(text));
}

void tst_TomCryptUtil::loadKeyFromBadFile_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("missing") << "missing";
    QTest::newRow("empty") << "empty";
    QTest::newRow("first 100 bytes of a key") << "cut";
    QTest::newRow("text") << "text";
}

void tst_TomCryptUtil::loadKeyFromBadFile()
{
    QFETCH(QString, kind);
    const QString file = path(QStringLiteral("bad-%1.key").arg(kind));
    QByteArray content;
    // cut is the first 100 bytes of the 140-byte public export and text is 2048 letters; empty
    // writes no bytes and missing creates no file.
    if (kind == "cut")
        content = exportKey(m_signer.get(), PK_PUBLIC).left(100);
    else if (kind == "text")
        content = QByteArray(2048, 'a');
    if (kind != "missing") {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    Key key;
    const QString text = thrownText([&] {
        load_key(key.get(), QFile::encodeName(file).constData());
        key.loaded = true;
    });
    // All four kinds, a missing file included, must fail with rsa_import text rather than a
    // file-open error.
    QVERIFY2(text.startsWith(QStringLiteral("rsa_import: ")), qPrintable(text));
}

void tst_TomCryptUtil::readFile_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("startWithBlock");
    QTest::newRow("empty") << 0 << false;
    QTest::newRow("one byte") << 1 << false;
    // Sizes sit below, at, just over and well past one 2048-byte chunk, so each chunk boundary is
    // crossed.
    QTest::newRow("exactly one chunk") << 2048 << false;
    QTest::newRow("chunk and a byte") << 2049 << false;
    QTest::newRow("several chunks") << 10000 << false;
    // This row passes read_file an already allocated 16-byte block instead of null.
    QTest::newRow("into an existing block") << 3000 << true;
}

void tst_TomCryptUtil::readFile()
{
    QFETCH(int, size);
    QFETCH(bool, startWithBlock);
    const QByteArray content = randomBytes(size);
    const QString file = path(QStringLiteral("read-%1").arg(size));
    {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    unsigned char *buf = startWithBlock ? static_cast<unsigned char *>(std::malloc(16)) : nullptr;
    // len starts at an unrelated value so the comparison shows that read_file sets it to the file
    // size.
    unsigned long len = 12345;
    read_file(QFile::encodeName(file).constData(), &buf, &len);
    QVERIFY(buf != nullptr);   // a block is allocated even for an empty file
    const QByteArray got(reinterpret_cast<const char *>(buf), int(len));
    // The copy in got is taken before the block is released with free.
    std::free(buf);
    QCOMPARE(len, static_cast<unsigned long>(size));
    QCOMPARE(got, content);
}

void tst_TomCryptUtil::readFileErrors()
{
    const QString missing = path(QStringLiteral("missing"));
    unsigned char *buf = nullptr;
    unsigned long len = 77;
    QCOMPARE(thrownText([&] { read_file(QFile::encodeName(missing).constData(), &buf, &len); }),
             QStringLiteral("Cannot open file for reading: ") + missing);
    // A failed open still resets len to 0.
    QCOMPARE(len, 0ul);
    std::free(buf);

    // A directory opens but cannot be read; this must end instead of growing the block forever.
    buf = nullptr;
    const QString dir = path(QStringLiteral("a-directory"));
    QVERIFY(QDir().mkpath(dir));
    QCOMPARE(thrownText([&] { read_file(QFile::encodeName(dir).constData(), &buf, &len); }),
             QStringLiteral("Cannot read file: ") + dir);
    std::free(buf);
}

void tst_TomCryptUtil::writeFile()
{
    const QString file = path(QStringLiteral("written"));
    {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(5000, 'o'));
    }
    QByteArray content = randomBytes(3000);
    // Only the first 1000 of 3000 bytes are written, and none of the older 5000-byte content may
    // remain, so write_file must truncate the file.
    write_file(QFile::encodeName(file).constData(), reinterpret_cast<unsigned char *>(content.data()),
               1000);
    QFile f(file);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), content.left(1000));

    QByteArray empty;
    // A zero length with an empty array's pointer must still leave an empty file.
    write_file(QFile::encodeName(file).constData(), reinterpret_cast<unsigned char *>(empty.data()), 0);
    QCOMPARE(QFileInfo(file).size(), qint64(0));
}

void tst_TomCryptUtil::writeFileErrors_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("textPrefix");
    QTest::newRow("directory missing") << QStringLiteral("no-such-dir/file")
                                       << QStringLiteral("Cannot open file for writing: ");
    // /dev/full opens but fails writes for lack of space, which drives the write-error path.
    QTest::newRow("disk full") << QStringLiteral("/dev/full") << QStringLiteral("Cannot write file: ");
}

void tst_TomCryptUtil::writeFileErrors()
{
    QFETCH(QString, target);
    QFETCH(QString, textPrefix);
    // Relative targets go into the temporary directory; the /dev/full row is skipped where that
    // device does not exist.
    if (!target.startsWith(QLatin1Char('/')))
        target = path(target);
    else if (!QFileInfo::exists(target))
        QSKIP("no /dev/full on this system");
    QByteArray content(4096, 'w');
    QCOMPARE(thrownText([&] {
                 write_file(QFile::encodeName(target).constData(),
                            reinterpret_cast<unsigned char *>(content.data()), content.size());
             }),
             textPrefix + target);
    // save_key must report the same prefix and path as write_file for the same target.
    QCOMPARE(thrownText([&] { save_key(m_signer.get(), 0, QFile::encodeName(target).constData()); }),
             textPrefix + target);
}

CORVANE_TEST_GUILESS_MAIN(tst_TomCryptUtil)
#include "tst_tomcryptutil.moc"
