// The release statement: its one canonical text, its signature and keys, the checks
// that read it, and the publisher's tool that writes it.
#include "checksignaturetaskspecification.h"
#include "checkstatementtaskspecification.h"
#include "configuration.h"
#include "makedownloadreplacelisttaskspecification.h"
#include "releasefixture.h"
#include "releasestatement.h"
#include "stagesetup.h"
#include "statementkey.h"
#include "statementwriter.h"
#include "testdirs.h"
#include "testmain.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

namespace {

// Builds a key from a 32-byte seed made of the byte n repeated. The tests rely on key(1) giving
// the same pair each time it is called, so a text signed with key(1) verifies against
// key(1).publicKey(), while key(2) stands for some other signer.
StatementKey key(int n)
{
    return StatementKey::fromSeed(QByteArray(32, char(n)));
}

// Lower-case hex, 64 characters, which is the only digest form the statement accepts (the parse
// rows refuse upper-case and 63-character digests).
QByteArray sha256Hex(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

// A minimal valid statement with no patch index and no expiry. Its two files cover both entry
// kinds: "client/update" has no unpacked digest (empty second member), and the .gz file carries
// both a packed and an unpacked digest.
ReleaseStatement sample()
{
    ReleaseStatement s;
    s.clientType = QStringLiteral("client_linux_x86");
    s.version = 13;
    s.productIniSha256 = sha256Hex("ini");
    s.signedAt = QDateTime(QDate(2024, 5, 1), QTime(12, 0, 0), Qt::UTC);
    s.files.insert(QStringLiteral("client/update"), {sha256Hex("update"), {}});
    s.files.insert(QStringLiteral("client/data/pak0.pak.gz"), {sha256Hex("packed"), sha256Hex("unpacked")});
    return s;
}

// The signature covers exactly the bytes of body(), and the signature line is appended after them.
// parse later hands back that body as signedPart. The default signer key(1) matches the public key
// the checks below pass in.
QByteArray signedText(const ReleaseStatement &s, const StatementKey &signer = key(1))
{
    const QByteArray body = s.body();
    return body + ReleaseStatement::signatureLine(signer.sign(body));
}

// Returns an empty string when CORVANE_BUILD_DIR is unset or the binary is not executable;
// releaseTool skips on that empty result.
QString toolPath()
{
    const QString buildDir = qEnvironmentVariable("CORVANE_BUILD_DIR");
    const QString path = buildDir + QStringLiteral("/tools/release/corvane-release");
    return !buildDir.isEmpty() && QFileInfo(path).isExecutable() ? path : QString();
}

// Gives -1 when the process cannot start (an empty path included), runs past 30 seconds or
// crashes, and otherwise its exit code. That lets the tool's 0, 1 and 2 be compared directly.
int runTool(const QStringList &arguments)
{
    QProcess p;
    p.start(toolPath(), arguments);
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit)
        return -1;
    return p.exitCode();
}

} // namespace

class tst_ReleaseStatement : public QObject
{
    Q_OBJECT
private slots:
    // Round trip: render a statement with every optional field and an awkward file name, parse it
    // back, and require an equal statement, a signed part equal to body() and a signature that
    // verifies.
    void textIsCanonical()
    {
        ReleaseStatement s = sample();
        s.patchIndexSha256 = sha256Hex("patches");
        s.expires = s.signedAt.addDays(30);
        // Blanks, "%", non-ASCII and a line break in names must survive as one token each.
        s.files.insert(QString::fromUtf8("client/a b%c/\xc3\xa9t\xc3\xa9\n.txt"), {sha256Hex("odd"), {}});
        const QByteArray text = signedText(s);
        // Each awkward byte is percent-encoded with upper-case hex: blank to %20, "%" to %25, the
        // two UTF-8 bytes of each accented letter to %C3%A9, and the line break to %0A. The "-"
        // stands for the absent unpacked digest.
        QVERIFY(text.contains("file " + sha256Hex("odd") + " - client/a%20b%25c/%C3%A9t%C3%A9%0A.txt\n"));
        // The expiry is signedAt plus 30 days, printed in UTC with a Z suffix, on its own line.
        QVERIFY(text.contains("\nexpires 2024-05-31T12:00:00Z\n"));

        ReleaseStatement read;
        QByteArray signedPart;
        QByteArray signature;
        QString error;
        QVERIFY2(ReleaseStatement::parse(text, &read, &signedPart, &signature, &error), qPrintable(error));
        // Equality holds only if the escaped name decodes back to the original, line break
        // included.
        QVERIFY(read == s);
        QCOMPARE(signedPart, s.body());
        QVERIFY(ReleaseStatement::verifySignature(signedPart, signature, {key(1).publicKey()}));

        // A statement without the optional fields has none of their lines.
        const QByteArray plain = sample().body();
        QVERIFY(!plain.contains("patch-index") && !plain.contains("expires"));
        // The first line names the format and its number; the "other format" row below relies on
        // this header.
        QCOMPARE(plain.left(plain.indexOf('\n') + 1), QByteArray("corvane-release-statement 1\n"));
    }

    // A row names the first occurrence of `from` in a valid signed text and replaces it with `to`.
    // An empty `from` replaces the whole text. With appendAfter set, `to` is appended, or, when
    // `to` is empty, the final byte (the closing line break) is chopped.
    void parseRefuses_data()
    {
        QTest::addColumn<QByteArray>("from");
        QTest::addColumn<QByteArray>("to");
        QTest::addColumn<bool>("appendAfter"); // `to` goes after the whole text instead

        const auto row = [](const char *name, const QByteArray &from, const QByteArray &to) {
            QTest::newRow(name) << from << to << false;
        };
        row("empty", "", "");
        row("lines end in CR LF", "\n", "\r\n");
        row("other format", "statement 1\n", "statement 2\n");
        row("fields out of order", "type client_linux_x86\nversion 13\n", "version 13\ntype client_linux_x86\n");
        row("type missing", "type client_linux_x86\n", "");
        row("version with a leading zero", "version 13\n", "version 013\n");
        // 2147483648 is 2^31, one past the largest signed 32-bit value, so the version field must
        // not overflow into a wrapped number.
        row("version beyond 32 bits", "version 13\n", "version 2147483648\n");
        row("negative version", "version 13\n", "version -1\n");
        row("upper-case digest", "product-ini " + sha256Hex("ini"), "product-ini " + sha256Hex("ini").toUpper());
        row("short digest", "product-ini " + sha256Hex("ini"), "product-ini " + sha256Hex("ini").left(63));
        row("time without zone", "12:00:00Z\n", "12:00:00\n");
        // February has no 30th, so a well-formed but impossible date must still be refused.
        row("no such day", "signed 2024-05-01", "signed 2024-02-30");
        row("expiry repeated", "signed 2024-05-01T12:00:00Z\n",
            "signed 2024-05-01T12:00:00Z\nexpires 2024-06-01T12:00:00Z\nexpires 2024-06-01T12:00:00Z\n");
        // Files must be sorted by path: "client/a" sorts before "client/data/pak0.pak.gz", yet it
        // would stand after it, so the order check fails.
        row("file lines out of order", " - client/update\n", " - client/a\n");
        // The inserted line keeps sorted order but repeats a path, which must be refused
        // separately from ordering.
        row("same path twice", " - client/update\n",
            " - client/update\nfile " + sha256Hex("update") + " - client/update\n");
        row("blank in a path", "client/update\n", "client/up date\n");
        row("lower-case escape", "client/update\n", "client/%c3%a9\n");
        // Escaping a character that is written plainly would give one path two spellings, so only
        // the single canonical encoding is accepted.
        row("escaped plain character", "client/update\n", "client/%41\n");
        // A lone 0xFF byte is not valid UTF-8, so the decoded path is refused even though the
        // escape itself is well formed.
        row("escape that is no UTF-8", "client/update\n", "client/%FF\n");
        // The unpacked slot must be either a lower-case digest or exactly "-"; here "-" becomes
        // "x".
        row("unpacked digest neither digest nor -", " - client/update", " x client/update");
        row("no signature line", "signature ed25519 ", "sig ed25519 ");
        row("upper-case signature", "signature ed25519 ", "signature ED25519 ");
        row("empty line", "version 13\n", "version 13\n\n");
        QTest::newRow("text after the signature") << QByteArray() << QByteArray("file x\n") << true;
        QTest::newRow("no final line break") << QByteArray() << QByteArray() << true;
    }
    // The unchanged text must first parse with every out-pointer null, so parse accepts null
    // outputs. After the change, parse must fail, report an error and leave `read` null rather
    // than partly filled.
    void parseRefuses()
    {
        QFETCH(QByteArray, from);
        QFETCH(QByteArray, to);
        QFETCH(bool, appendAfter);
        QByteArray text = signedText(sample());
        QVERIFY(ReleaseStatement::parse(text, nullptr, nullptr, nullptr, nullptr));
        if (appendAfter) {
            if (to.isEmpty())
                text.chop(1);
            else
                text += to;
        } else if (from.isEmpty()) {
            text = to;
        } else {
            // Guards each row: if `from` no longer occurs in the sample text, the row fails here
            // instead of silently testing an unchanged, valid text.
            QVERIFY2(text.contains(from), from.constData());
            text.replace(text.indexOf(from), from.size(), to);
        }
        ReleaseStatement read;
        QString error;
        QVERIFY(!ReleaseStatement::parse(text, &read, nullptr, nullptr, &error));
        QVERIFY(!error.isEmpty());
        QVERIFY(read.isNull());
    }

    // The row with keys {2, 1} shows that any listed key may match, not only the first one.
    void signatureAndKeys_data()
    {
        QTest::addColumn<QList<int>>("keys");
        QTest::addColumn<bool>("changeByte");
        QTest::addColumn<bool>("valid");
        QTest::newRow("the one key") << QList<int>{1} << false << true;
        QTest::newRow("second of two keys") << QList<int>{2, 1} << false << true;
        QTest::newRow("another key") << QList<int>{2} << false << false;
        QTest::newRow("no keys") << QList<int>{} << false << false;
        QTest::newRow("one byte changed") << QList<int>{1} << true << false;
    }
    void signatureAndKeys()
    {
        QFETCH(QList<int>, keys);
        QFETCH(bool, changeByte);
        QFETCH(bool, valid);
        const QByteArray body = sample().body();
        const QByteArray signature = key(1).sign(body);
        // This entry leads every list, so the "the one key" row passes only if verification moves
        // past it to the real key instead of stopping.
        QList<QByteArray> publicKeys{QByteArray(5, 'x')}; // not a key: skipped
        for (int n : keys)
            publicKeys << key(n).publicKey();
        QByteArray checked = body;
        if (changeByte)
            checked[checked.indexOf("13")] = '9';
        QCOMPARE(ReleaseStatement::verifySignature(checked, signature, publicKeys), valid);
    }

    // Key texts round-trip. A private key text restores the full pair, a public key text gives a
    // key that cannot sign, and malformed text gives an empty or null result.
    void keyFiles()
    {
        const StatementKey k = key(4);
        QCOMPARE(ReleaseStatement::publicKeyFromText(k.publicKeyText()), k.publicKey());
        const StatementKey back = StatementKey::fromText(k.privateKeyText());
        QVERIFY(back.isPrivate());
        QCOMPARE(back.publicKey(), k.publicKey());
        QVERIFY(!StatementKey::fromText(k.publicKeyText()).isPrivate());
        // A private key whose public half was swapped for another is refused.
        QByteArray mixed = k.privateKeyText();
        // The last 64 characters before the final one hold the public half in hex. Putting
        // key(5)'s public key there must make fromText compare the halves and refuse the key.
        mixed.replace(mixed.size() - 65, 64, key(5).publicKey().toHex());
        QString error;
        QVERIFY(StatementKey::fromText(mixed, &error).isNull());
        QVERIFY(!error.isEmpty());
        // Too short to be a public key, so the result is empty rather than a truncated key.
        QVERIFY(ReleaseStatement::publicKeyFromText("ed25519-public 1234").isEmpty());
    }

    // The digest check beside MD5 in the one pass every downloaded and unpacked file goes through.
    void fileCheckWithSha256_data()
    {
        // Two messages with one MD5 (the first published MD5 collision).
        const QByteArray a = QByteArray::fromHex(
            "d131dd02c5e6eec4693d9a0698aff95c2fcab58712467eab4004583eb8fb7f89"
            "55ad340609f4b30283e488832571415a085125e8f7cdc99fd91dbdf280373c5b"
            "d8823e3156348f5bae6dacd436c919c6dd53e2b487da03fd02396306d248cda0"
            "e99f33420f577ee8ce54b67080a80d1ec69821bcb6a8839396f9652b6ff72a70");
        const QByteArray b = QByteArray::fromHex(
            "d131dd02c5e6eec4693d9a0698aff95c2fcab50712467eab4004583eb8fb7f89"
            "55ad340609f4b30283e4888325f1415a085125e8f7cdc99fd91dbd7280373c5b"
            "d8823e3156348f5bae6dacd436c919c6dd53e23487da03fd02396306d248cda0"
            "e99f33420f577ee8ce54b67080280d1ec69821bcb6a8839396f965ab6ff72a70");
        // Confirms that the two blocks really share an MD5 digest and differ, so the rows below
        // test what they claim.
        QCOMPARE(ReleaseFixture::md5Hex(a), ReleaseFixture::md5Hex(b));
        QVERIFY(a != b);
        const QString md5 = QString::fromLatin1(ReleaseFixture::md5Hex(a));

        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("md5");
        QTest::addColumn<QString>("sha256");
        QTest::addColumn<bool>("pass");
        QTest::addColumn<bool>("shaMessage");
        // With an empty SHA-256 only MD5 is compared, so the colliding block b passes.
        QTest::newRow("MD5 alone is fooled") << b << md5 << QString() << true << false;
        QTest::newRow("SHA-256 is not") << b << md5 << QString::fromLatin1(sha256Hex(a)) << false << true;
        QTest::newRow("both match") << a << md5 << QString::fromLatin1(sha256Hex(a)) << true << false;
        // The SHA-256 comparison ignores hex case.
        QTest::newRow("upper-case digits") << a << md5 << QString::fromLatin1(sha256Hex(a).toUpper()) << true
                                           << false;
        // Fails on MD5 alone; the SHA-256 message is absent because that digest matches.
        QTest::newRow("wrong MD5, right SHA-256")
            << a << QString(32, '0') << QString::fromLatin1(sha256Hex(a)) << false << false;
    }
    // Writes the content to a file, runs the check with both digests, and compares the result and
    // whether the SHA-256 mismatch message was emitted.
    void fileCheckWithSha256()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, md5);
        QFETCH(QString, sha256);
        QFETCH(bool, pass);
        QFETCH(bool, shaMessage);
        TestDirs dirs;
        const QString path = dirs.tempDir() + "/block.bin";
        QVERIFY(TestDirs::writeFile(path, content));
        CheckSigFunc check(path, md5, sha256);
        QSignalSpy messages(&check, &ASyncFunc::message);
        QCOMPARE(check.run(), pass);
        QCOMPARE(spyTexts(messages).contains("SHA-256 sum of " + path + " does not match the release statement"),
                 shaMessage);
    }

    // Refusals the whole-run tests do not reach: they read the statement beside the product ini.
    void statementCheck_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("pass");
        QTest::addColumn<QString>("logLine");
        QTest::newRow("valid") << "" << true << "";
        QTest::newRow("product ini changed after signing")
            << "product ini" << false << "Release statement does not match the product ini";
        QTest::newRow("malformed") << "malformed" << false << "Release statement is malformed: line 3: ";
        QTest::newRow("missing") << "missing" << false << "Could not open file ";
    }
    void statementCheck()
    {
        QFETCH(QString, change);
        QFETCH(bool, pass);
        QFETCH(QString, logLine);
        TestDirs dirs;
        const QString ini = dirs.tempDir() + "/client_linux_x86.ini";
        const QString statementPath = dirs.tempDir() + "/client_linux_x86.release";
        QVERIFY(TestDirs::writeFile(ini, "[client]\nupdate=x::1\n"));
        ReleaseStatement s = sample();
        // The statement's ini digest is taken over the exact bytes just written, so the "valid"
        // row matches.
        s.productIniSha256 = sha256Hex("[client]\nupdate=x::1\n");
        QByteArray text = signedText(s);
        if (change == "product ini")
            QVERIFY(TestDirs::writeFile(ini, "[client]\nupdate=y::1\n"));
        if (change == "malformed")
            text.replace("version 13", "version thirteen");
        if (change != "missing")
            QVERIFY(TestDirs::writeFile(statementPath, text));

        auto result = std::make_shared<StatementCheckResult>();
        // Passes the expected type and version together with key(1)'s public key, so the sample
        // statement matches in the valid case.
        CheckStatementFunc check(statementPath, ini, {key(1).publicKey()}, "client_linux_x86", 13, result);
        QSignalSpy messages(&check, &ASyncFunc::message);
        QCOMPARE(check.run(), pass);
        if (pass) {
            QVERIFY(result->statement == s);
            QVERIFY(messages.isEmpty());
        } else {
            QVERIFY(result->statement.isNull());
            QCOMPARE(messages.size(), 1);
            QVERIFY2(spyTexts(messages).first().startsWith(logLine), qPrintable(spyTexts(messages).first()));
            // Only a mismatch with the product ini leaves the mirror that served the statement blameless.
            QCOMPARE(result->statementRefused, change != "product ini");
        }
    }

    // A product ini entry the verified statement does not describe stops the list compilation.
    void listCompilationNeedsEveryEntry_data()
    {
        QTest::addColumn<QString>("statementPath");
        QTest::addColumn<QString>("unpacked");
        QTest::addColumn<QString>("logLine");
        QTest::newRow("described") << "client/readme.txt" << "" << "";
        QTest::newRow("not in the statement") << "client/other.txt" << ""
                                              << "Release statement has no entry for client/readme.txt";
        QTest::newRow("statement says packed") << "client/readme.txt" << QString(sha256Hex("x"))
                                               << "Release statement and product ini differ on client/readme.txt";
    }
    void listCompilationNeedsEveryEntry()
    {
        QFETCH(QString, statementPath);
        QFETCH(QString, unpacked);
        QFETCH(QString, logLine);
        TestDirs dirs;
        const std::unique_ptr<Configuration> config = stageConfiguration(dirs);
        QVERIFY(config);
        // Trusts key(1) so the list compilation accepts the statement built from sample().
        config->m_statementKeys = {key(1).publicKey()};
        const QByteArray content = "hello";
        ProductIni ini;
        // The product ini lists client/readme.txt as a plain file, with the MD5 and size of
        // "hello".
        ini.addFile("client", "readme.txt", ReleaseFixture::md5Hex(content), quint64(content.size()));
        QVERIFY(TestDirs::writeFile(config->m_tempDir + "/client_linux_x86.ini", ini.toBytes()));
        ReleaseStatement s = sample();
        s.files.clear();
        // The statement holds a single entry. A non-empty unpacked digest describes a packed file,
        // which disagrees with the ini's plain entry.
        s.files.insert(statementPath, {sha256Hex(content), unpacked.toLatin1()});

        FileSpecifications lists;
        MakeDownloadReplaceListFunc compile(config.get(), lists, s);
        QSignalSpy messages(&compile, &ASyncFunc::message);
        QCOMPARE(compile.run(), logLine.isEmpty());
        if (logLine.isEmpty()) {
            QCOMPARE(lists.downloads.size(), 1);
            // The download entry takes its SHA-256 from the statement, not from the ini.
            QCOMPARE(lists.downloads.first().sha256, QString::fromLatin1(sha256Hex(content)));
        } else {
            QVERIFY2(spyTexts(messages).contains(logLine), qPrintable(spyTexts(messages).join('\n')));
        }

        // Without a verified statement a run that needs one compiles nothing.
        MakeDownloadReplaceListFunc unverified(config.get(), lists);
        QSignalSpy unverifiedMessages(&unverified, &ASyncFunc::message);
        QVERIFY(!unverified.run());
        QVERIFY(spyTexts(unverifiedMessages).contains("No verified release statement"));
    }

    void releaseTool()
    {
        if (toolPath().isEmpty())
            QSKIP("corvane-release not built (CORVANE_BUILD_DIR unset)");
        TestDirs dirs;
        const QString base = dirs.tempDir();
        const QString priv = base + "/statement-private.key";
        const QString pub = base + "/statement-public.key";
        QCOMPARE(runTool({"genkey", "--ed25519", priv, pub}), 0);
        // The private key file must not be readable by group or others.
        QCOMPARE(QFileInfo(priv).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
                 QFileDevice::Permissions());
        QCOMPARE(runTool({"genkey", "--ed25519", priv, pub}), 1); // no overwriting without --force
        const QByteArray publicKey = ReleaseStatement::publicKeyFromText(TestDirs::readFile(pub));
        // A parsable public key of the expected length shows that genkey wrote the format
        // publicKeyFromText reads.
        QCOMPARE(publicKey.size(), ReleaseStatement::PublicKeySize);

        QVERIFY(TestDirs::writeFile(base + "/stage/readme.txt", "hello"));
        QVERIFY(TestDirs::writeFile(base + "/stage/data/level.pak", QByteArray(5000, 'L')));
        const QString rsaKey = base + "/rsa-private.key";
        // A second key for --key, generated without --ed25519.
        QCOMPARE(runTool({"genkey", rsaKey, base + "/rsa-public.key"}), 0);
        // --pack "*.pak" makes the tool store level.pak gzipped, so the statement lists it under a
        // .gz name.
        const QStringList build{"build", "--stage", base + "/stage", "--version", "13", "--section", "client",
                                "--key", rsaKey, "--out", base + "/mirror", "--pack", "*.pak"};
        QCOMPARE(runTool(build + QStringList{"--expires", "30"}), 2);              // needs --statement-key
        QCOMPARE(runTool(build + QStringList{"--statement-key", pub}), 1);         // a public key cannot sign
        QCOMPARE(runTool(build + QStringList{"--statement-key", priv, "--expires", "30"}), 0);

        ReleaseStatement s;
        QByteArray signedPart;
        QByteArray signature;
        QString error;
        // The tool writes each release under the mirror directory in a folder named for its
        // version.
        const QString version = base + "/mirror/13";
        QVERIFY2(ReleaseStatement::parse(TestDirs::readFile(version + "/client_linux_x86.release"), &s, &signedPart,
                                         &signature, &error),
                 qPrintable(error));
        QVERIFY(ReleaseStatement::verifySignature(signedPart, signature, {publicKey}));
        QCOMPARE(s.clientType, QString("client_linux_x86"));
        QCOMPARE(s.version, 13);
        QCOMPARE(s.productIniSha256, sha256Hex(TestDirs::readFile(version + "/client_linux_x86.ini")));
        QCOMPARE(s.expires, s.signedAt.addDays(30));
        // signedAt is the tool's run time, so it must lie within 600 seconds of now.
        QVERIFY(qAbs(s.signedAt.secsTo(QDateTime::currentDateTimeUtc())) < 600);
        // Keys come back sorted, and the packed file appears only under its .gz name.
        QCOMPARE(s.files.keys(), (QStringList{"client/data/level.pak.gz", "client/readme.txt"}));
        QCOMPARE(s.files.value("client/readme.txt"), (ReleaseStatement::FileHashes{sha256Hex("hello"), {}}));
        // A packed entry's first digest covers the .gz as served, and its second covers the
        // original 5000 bytes after unpacking.
        QCOMPARE(s.files.value("client/data/level.pak.gz"),
                 (ReleaseStatement::FileHashes{sha256Hex(TestDirs::readFile(version + "/client/data/level.pak.gz")),
                                               sha256Hex(QByteArray(5000, 'L'))}));
    }
};

CORVANE_TEST_MAIN(tst_ReleaseStatement)
#include "tst_releasestatement.moc"
