// corvane-release: the publisher's tool. Generates the signing key pair, signs
// and verifies files, and builds the version directory of a release.

#include "releasebuilder.h"
#include "releasekey.h"
#include "statementkey.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QTextStream>

#include <cstdio>

namespace {

// The three exit statuses every command function and main return, as promised at the end of the
// usage text.
enum ExitCode { Success = 0, Failure = 1, UsageError = 2 };

// Printed only for help, --help and -h. Each command builds its own option list, so this text has
// to be edited by hand whenever an option changes.
const char *const Usage =
    "Usage: corvane-release COMMAND [OPTIONS] [ARGUMENTS]\n"
    "\n"
    "Commands:\n"
    "  genkey [--force] [--ed25519] PRIVATE_KEY_FILE PUBLIC_KEY_FILE\n"
    "      Generate a signing key pair (1024-bit RSA, 2048-byte key files), or\n"
    "      with --ed25519 a release statement key pair (one-line text files; build\n"
    "      the updater with CORVANE_STATEMENT_PUBLIC_KEYS naming the public file).\n"
    "  pubkey [--force] PRIVATE_KEY_FILE PUBLIC_KEY_FILE\n"
    "      Write the public key file of an existing private key.\n"
    "  sign --key PRIVATE_KEY_FILE FILE...\n"
    "      Write FILE.sig, the signature the updater checks, for each FILE.\n"
    "  verify (--key KEY_FILE | --built-in) FILE [SIGNATURE_FILE]\n"
    "      Check FILE against FILE.sig (or SIGNATURE_FILE). Exit status 0 when\n"
    "      valid, 1 when not. --built-in uses the key built into this build.\n"
    "  build --stage DIR --version N --section NAME --key PRIVATE_KEY_FILE --out DIR\n"
    "        [--type CLIENT_TYPE] [--pack PATTERN]... [--previous PATH]...\n"
    "        [--no-patches] [--delete PATH]... [--changelog FILE] [--replace]\n"
    "        [--statement-key PRIVATE_KEY_FILE [--expires DAYS]]\n"
    "      Write the version directory OUT/N of a release: every file of the\n"
    "      staged client directory under OUT/N/NAME, the product ini\n"
    "      OUT/N/CLIENT_TYPE.ini (default type client_linux_x86) and its signature.\n"
    "      --pack     gzip matching files (\"*.so\" matches by file name anywhere,\n"
    "                 \"data/*.pak\" by relative path); repeatable\n"
    "      --previous previous product ini, version directory or staged directory;\n"
    "                 files it had and this release lacks go to the \"delete\" section;\n"
    "                 repeatable. For each file changed since a version or staged\n"
    "                 directory, a binary patch from its file is written under\n"
    "                 OUT/N/patches/ when smaller than half the file, listed in\n"
    "                 OUT/N/CLIENT_TYPE.patches.ini, signed like the product ini\n"
    "      --no-patches  write no patches (the product ini is the same either way)\n"
    "      --delete   add a path to the \"delete\" section; repeatable\n"
    "      --changelog publish FILE as changelog_client.txt\n"
    "      --replace  replace an existing version directory\n"
    "      --statement-key  also write OUT/N/CLIENT_TYPE.release, the release\n"
    "                 statement signed with this Ed25519 key (see genkey --ed25519)\n"
    "      --expires  the statement expires DAYS days after signing\n"
    "\n"
    "Exit status: 0 success, 1 failure, 2 wrong usage.\n";

// Function-local statics are built on first use and shared by every caller, so all commands write
// through one buffered stream each; main flushes both before exiting.
QTextStream &err()
{
    static QTextStream s(stderr);
    return s;
}

QTextStream &out()
{
    static QTextStream s(stdout);
    return s;
}

// Flushes at once so the message reaches stderr before anything later buffered on stdout, and
// returns UsageError so callers can write "return usageError(...)".
int usageError(const QString &text)
{
    err() << "corvane-release: " << text << "\n" << "Try 'corvane-release help'.\n";
    err().flush();
    return UsageError;
}

// For a command used correctly that failed while working; returns Failure (1).
int failure(const QString &text)
{
    err() << "corvane-release: error: " << text << "\n";
    err().flush();
    return Failure;
}

// Parses the options of one command; on a parse error prints it and returns false.
bool parse(QCommandLineParser &parser, const QStringList &args, int *exitCode)
{
    // With this mode "-force" is read as the long option "force" rather than a bundle of
    // one-letter options.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    // parse, unlike process, does not exit on an unknown option, so the message goes through
    // usageError and the status is 2.
    if (!parser.parse(args)) {
        *exitCode = usageError(parser.errorText());
        return false;
    }
    return true;
}

// Yields a null key on failure. When needPrivate is set, a key that loads but holds only the
// public part is also turned into a null key, with a message naming the file.
ReleaseKey loadKey(const QString &path, bool needPrivate, QString *error)
{
    ReleaseKey key = ReleaseKey::fromFile(path, error);
    if (!key.isNull() && needPrivate && !key.isPrivate()) {
        *error = QStringLiteral("%1 is a public key file; this needs the private key file").arg(path);
        return ReleaseKey();
    }
    return key;
}

// files holds exactly two paths, private first, as checked by the caller. Both are checked before
// either is written, so without force neither file is touched when one exists.
int writeKeyPair(const ReleaseKey &key, const QStringList &files, bool force)
{
    for (const QString &f : files) {
        if (QFileInfo::exists(f) && !force)
            return failure(QStringLiteral("%1 exists; use --force to overwrite it").arg(f));
    }
    QString error;
    // The private key file is saved first; if that fails, the short-circuit skips the public save.
    if (!key.save(files.at(0), true, &error) || !key.save(files.at(1), false, &error))
        return failure(error);
    out() << "Private key: " << files.at(0) << " (keep it secret; it signs releases)\n"
          << "Public key:  " << files.at(1) << " (build the updater with it)\n";
    return Success;
}

// Serves both genkey (fromExisting false) and pubkey (true). --ed25519 is registered only for
// genkey, so "pubkey --ed25519" fails parsing as an unknown option and exits with 2.
int cmdGenKey(const QStringList &args, bool fromExisting)
{
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("force"), QStringLiteral("Overwrite existing files.")});
    if (!fromExisting)
        parser.addOption({QStringLiteral("ed25519"), QStringLiteral("A release statement key pair.")});
    int code = Success;
    if (!parse(parser, args, &code))
        return code;
    const QStringList files = parser.positionalArguments();
    if (files.size() != 2)
        return usageError(QStringLiteral("expects PRIVATE_KEY_FILE and PUBLIC_KEY_FILE"));
    QString error;
    // Ed25519 pair: both paths are checked before generating, as writeKeyPair does for the RSA
    // pair, and StatementKey::save writes both files in one call.
    if (!fromExisting && parser.isSet(QStringLiteral("ed25519"))) {
        for (const QString &f : files) {
            if (QFileInfo::exists(f) && !parser.isSet(QStringLiteral("force")))
                return failure(QStringLiteral("%1 exists; use --force to overwrite it").arg(f));
        }
        const StatementKey key = StatementKey::generate(&error);
        // A null key skips save, so error still holds the message from generate.
        if (key.isNull() || !key.save(files.at(0), files.at(1), &error))
            return failure(error);
        out() << "Private key: " << files.at(0) << " (keep it secret; it signs release statements)\n"
              << "Public key:  " << files.at(1) << " (build the updater with it)\n";
        return Success;
    }
    if (!fromExisting) {
        const ReleaseKey key = ReleaseKey::generate(&error);
        if (key.isNull())
            return failure(error);
        return writeKeyPair(key, files, parser.isSet(QStringLiteral("force")));
    }
    // pubkey reads the private file, so only the public file is checked for existence and written.
    const ReleaseKey key = loadKey(files.at(0), true, &error);
    if (key.isNull())
        return failure(error);
    if (QFileInfo::exists(files.at(1)) && !parser.isSet(QStringLiteral("force")))
        return failure(QStringLiteral("%1 exists; use --force to overwrite it").arg(files.at(1)));
    if (!key.save(files.at(1), false, &error))
        return failure(error);
    out() << "Public key: " << files.at(1) << "\n";
    return Success;
}

// Each FILE is signed in the order given, and the loop stops at the first failure: earlier files
// keep their new .sig, later ones get none.
int cmdSign(const QStringList &args)
{
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("key"), QStringLiteral("Private key file."), QStringLiteral("file")});
    int code = Success;
    if (!parse(parser, args, &code))
        return code;
    if (!parser.isSet(QStringLiteral("key")))
        return usageError(QStringLiteral("sign needs --key PRIVATE_KEY_FILE"));
    if (parser.positionalArguments().isEmpty())
        return usageError(QStringLiteral("sign needs at least one FILE"));
    QString error;
    const ReleaseKey key = loadKey(parser.value(QStringLiteral("key")), true, &error);
    if (key.isNull())
        return failure(error);
    for (const QString &file : parser.positionalArguments()) {
        if (!key.signFile(file, &error))
            return failure(error);
        out() << "Signed " << file << " -> " << file << ".sig\n";
    }
    return Success;
}

int cmdVerify(const QStringList &args)
{
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("key"), QStringLiteral("Public or private key file."), QStringLiteral("file")});
    parser.addOption({QStringLiteral("built-in"), QStringLiteral("Use the key built into this build.")});
    int code = Success;
    if (!parse(parser, args, &code))
        return code;
    const bool builtIn = parser.isSet(QStringLiteral("built-in"));
    // Equal flags mean both or neither were given, and both cases are rejected: "verify --built-in
    // --key k f" and "verify f" each exit with 2.
    if (builtIn == parser.isSet(QStringLiteral("key")))
        return usageError(QStringLiteral("verify needs exactly one of --key KEY_FILE and --built-in"));
    const QStringList files = parser.positionalArguments();
    if (files.isEmpty() || files.size() > 2)
        return usageError(QStringLiteral("verify expects FILE and optionally SIGNATURE_FILE"));
    QString error;
    // Verifying needs only the public part, so a public key file is accepted here.
    const ReleaseKey key = builtIn ? ReleaseKey::builtIn(&error)
                                   : loadKey(parser.value(QStringLiteral("key")), false, &error);
    if (key.isNull())
        return failure(error);
    // With one argument the signature path follows the same naming that sign writes: "app.bin"
    // gives "app.bin.sig".
    const QString sigPath = files.size() == 2 ? files.at(1) : files.at(0) + QStringLiteral(".sig");
    if (!key.verifyFile(files.at(0), sigPath, &error))
        return failure(QStringLiteral("%1: %2").arg(files.at(0), error));
    out() << files.at(0) << ": signature valid\n";
    return Success;
}

// Checks all options before reading any key file, then hands everything to ReleaseBuilder and
// prints a summary taken from what it built.
int cmdBuild(const QStringList &args)
{
    QCommandLineParser parser;
    // Each option name is spelled once here, so addOptions, isSet and value cannot disagree.
    const QString stage = QStringLiteral("stage"), version = QStringLiteral("version"),
                  type = QStringLiteral("type"), section = QStringLiteral("section"),
                  keyOpt = QStringLiteral("key"), outDir = QStringLiteral("out"), pack = QStringLiteral("pack"),
                  previous = QStringLiteral("previous"), del = QStringLiteral("delete"),
                  changelog = QStringLiteral("changelog"), replace = QStringLiteral("replace"),
                  noPatches = QStringLiteral("no-patches"),
                  statementKey = QStringLiteral("statement-key"), expires = QStringLiteral("expires");
    // --type carries a default, so value(type) gives client_linux_x86 when absent. --pack,
    // --previous and --delete may repeat and are read with values().
    parser.addOptions({
        {stage, QStringLiteral("Staged client directory."), QStringLiteral("dir")},
        {version, QStringLiteral("Version number."), QStringLiteral("n")},
        {type, QStringLiteral("Client type."), QStringLiteral("type"), QStringLiteral("client_linux_x86")},
        {section, QStringLiteral("Section name."), QStringLiteral("name")},
        {keyOpt, QStringLiteral("Private key file."), QStringLiteral("file")},
        {outDir, QStringLiteral("Mirror root."), QStringLiteral("dir")},
        {pack, QStringLiteral("Files to gzip."), QStringLiteral("pattern")},
        {previous, QStringLiteral("Previous release."), QStringLiteral("path")},
        {del, QStringLiteral("Path to delete."), QStringLiteral("path")},
        {changelog, QStringLiteral("Change log."), QStringLiteral("file")},
        {replace, QStringLiteral("Replace an existing version directory.")},
        {noPatches, QStringLiteral("Write no binary patches.")},
        {statementKey, QStringLiteral("Release statement private key file."), QStringLiteral("file")},
        {expires, QStringLiteral("Days until the release statement expires."), QStringLiteral("days")},
    });
    int code = Success;
    if (!parse(parser, args, &code))
        return code;
    // --type is not required because of its default; only the first missing option is reported.
    for (const QString &required : {stage, version, section, keyOpt, outDir}) {
        if (!parser.isSet(required))
            return usageError(QStringLiteral("build needs --%1").arg(required));
    }
    // Everything build needs comes through options, so any bare word is an error, listed in full
    // in the message.
    if (!parser.positionalArguments().isEmpty())
        return usageError(QStringLiteral("build takes no arguments besides its options: %1")
                              .arg(parser.positionalArguments().join(QLatin1Char(' '))));
    bool numeric = false;
    // toInt sets numeric false for non-digits or values beyond int. "-3" parses and then fails the
    // sign check, while "12" passes.
    const int versionNumber = parser.value(version).toInt(&numeric);
    if (!numeric || versionNumber < 0)
        return usageError(QStringLiteral("--version must be a non-negative integer, not \"%1\"")
                              .arg(parser.value(version)));

    // 0 stands for no --expires and is passed on only together with a statement key. "--expires 0"
    // is rejected, since a statement must live at least one day.
    int expiryDays = 0;
    if (parser.isSet(expires)) {
        if (!parser.isSet(statementKey))
            return usageError(QStringLiteral("--expires needs --statement-key"));
        expiryDays = parser.value(expires).toInt(&numeric);
        if (!numeric || expiryDays < 1)
            return usageError(QStringLiteral("--expires must be a positive number of days, not \"%1\"")
                                  .arg(parser.value(expires)));
    }

    QString error;
    // Keys are read only after the cheap argument checks, so usage mistakes are reported without
    // touching key files.
    const ReleaseKey key = loadKey(parser.value(keyOpt), true, &error);
    if (key.isNull())
        return failure(error);
    // Stays null without --statement-key. That null later decides whether the builder signs a
    // statement and whether the summary mentions one.
    StatementKey statementSigner;
    if (parser.isSet(statementKey)) {
        statementSigner = StatementKey::fromFile(parser.value(statementKey), &error);
        if (statementSigner.isNull())
            return failure(error);
        if (!statementSigner.isPrivate())
            return failure(QStringLiteral("%1 is a public key file; this needs the private key file")
                               .arg(parser.value(statementKey)));
    }

    ReleaseBuilder builder;
    builder.setStageDir(parser.value(stage));
    builder.setMirrorRoot(parser.value(outDir));
    builder.setVersion(versionNumber);
    builder.setClientType(parser.value(type));
    builder.setSection(parser.value(section));
    // The builder gets the address of this local key; key is declared before builder, so it
    // outlives it.
    builder.setSigningKey(&key);
    for (const QString &p : parser.values(pack))
        builder.addPackPattern(p);
    for (const QString &d : parser.values(del))
        builder.addDelete(d);
    for (const QString &p : parser.values(previous))
        builder.addPrevious(p);
    builder.setWritePatches(!parser.isSet(noPatches));
    // An absent --changelog gives an empty string here, since the option has no default.
    builder.setChangeLog(parser.value(changelog));
    builder.setReplaceExisting(parser.isSet(replace));
    if (!statementSigner.isNull()) {
        builder.setStatementKey(&statementSigner);
        builder.setStatementExpiryDays(expiryDays);
    }
    if (!builder.build())
        return failure(builder.errorString());

    // Counts packed entries only for the summary line.
    int packed = 0;
    for (const ProductIni::Entry &e : builder.productIni().entries())
        packed += e.isPacked() ? 1 : 0;
    out() << "Release " << versionNumber << " written to " << builder.versionDir() << "\n"
          << "  " << builder.productIni().entries().size() << " files (" << packed << " packed), "
          << builder.productIni().deletes().size() << " to delete\n"
          << "  product ini " << builder.productIniPath() << " and its signature\n";
    // The patch line appears only when the builder kept at least one patch.
    if (builder.patchCount() > 0)
        out() << "  " << builder.patchCount() << " patches, indexed in " << builder.patchIndexPath()
              << " and its signature\n";
    if (!statementSigner.isNull())
        out() << "  release statement " << builder.statementPath() << "\n";
    return Success;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Index 0 is the program name and index 1 the command word.
    QStringList args = app.arguments();
    if (args.size() < 2)
        return usageError(QStringLiteral("no command given"));
    // The command word is taken out and the program name kept at index 0, because
    // QCommandLineParser::parse treats the first element as the program name.
    const QString command = args.takeAt(1);
    if (command == QLatin1String("help") || command == QLatin1String("--help") || command == QLatin1String("-h")) {
        out() << Usage;
        return Success;
    }
    int code;
    if (command == QLatin1String("genkey"))
        code = cmdGenKey(args, false);
    else if (command == QLatin1String("pubkey"))
        code = cmdGenKey(args, true);
    else if (command == QLatin1String("sign"))
        code = cmdSign(args);
    else if (command == QLatin1String("verify"))
        code = cmdVerify(args);
    else if (command == QLatin1String("build"))
        code = cmdBuild(args);
    else
        code = usageError(QStringLiteral("unknown command \"%1\"").arg(command));
    // Both static streams buffer output, so they are flushed before main returns the command's
    // status.
    out().flush();
    err().flush();
    return code;
}
