/*
 * Writes and reads the canonical text of a release statement and checks its Ed25519 signature with
 * libsodium. body() builds the text from the fields, sorting file lines by their escaped paths,
 * and signatureLine() adds the last line. parse() walks the lines in their fixed order and rejects
 * any spelling that body() would not produce. It returns the signed bytes and the raw signature
 * for verifySignature(). The helpers in the anonymous namespace serve both directions, so the same
 * escaping, time format and hex rules decide what is written and what is accepted.
 */
#include "releasestatement.h"

#include <QTimeZone>

#include <sodium.h>

#include <algorithm>
#include <climits>

namespace {

const QByteArray Magic = QByteArrayLiteral("corvane-release-statement");
const QByteArray SignaturePrefix = QByteArrayLiteral("signature ed25519 ");
const QByteArray PublicKeyPrefix = QByteArrayLiteral("ed25519-public ");
const char HexDigits[] = "0123456789ABCDEF";

// True only for exactly length characters from 0-9 and a-f; upper-case digits are refused, and an
// empty array never passes a non-zero length.
bool isLowerHex(const QByteArray &text, int length)
{
    if (text.size() != length)
        return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Controls, the blank, DEL, every byte above 0x7e and the escape character itself must be written
// as %XX.
bool needsEscape(unsigned char c)
{
    return c <= 0x20 || c >= 0x7f || c == '%';
}

// Each UTF-8 byte that needs escaping becomes % and two upper-case hex digits: a blank gives %20,
// and é (C3 A9 in UTF-8) gives %C3%A9.
QByteArray encodePath(const QString &path)
{
    QByteArray out;
    const QByteArray utf8 = path.toUtf8();
    out.reserve(utf8.size());
    for (char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        if (needsEscape(c)) {
            out += '%';
            out += HexDigits[c >> 4];
            out += HexDigits[c & 0xf];
        } else {
            out += ch;
        }
    }
    return out;
}

// Only upper-case digits count, so %c3 is refused and each escape has one spelling.
int upperHexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Only the one spelling encodePath gives is accepted, so a path has one text.
bool decodeText(const QByteArray &text, QString *out)
{
    if (text.isEmpty())
        return false;
    QByteArray bytes;
    bytes.reserve(text.size());
    for (int i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text.at(i));
        if (c != '%') {
            if (needsEscape(c))
                return false;
            bytes += char(c);
            continue;
        }
        // An escape needs two characters after the %, so a "%4" at the end of the text is refused.
        if (i + 2 >= text.size())
            return false;
        const int high = upperHexValue(text.at(i + 1));
        const int low = upperHexValue(text.at(i + 2));
        if (high < 0 || low < 0)
            return false;
        const auto decoded = static_cast<unsigned char>(high * 16 + low);
        // An escape of a byte that could stand as itself, such as %41 for A, would be a second
        // spelling and is refused.
        if (!needsEscape(decoded))
            return false;
        bytes += char(decoded);
        i += 2;
    }
    const QString decoded = QString::fromUtf8(bytes);
    // Invalid UTF-8 fails the round trip: %FF decodes to one byte that fromUtf8 replaces, and
    // re-encoding the result gives different bytes.
    if (decoded.toUtf8() != bytes)
        return false;
    *out = decoded;
    return true;
}

QByteArray formatTime(const QDateTime &time)
{
    // Converting to UTC first makes a local time and the same instant in UTC give the same text.
    return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ssZ")).toLatin1();
}

bool parseTime(const QByteArray &text, QDateTime *out)
{
    // Each position must hold a digit where the template has 0 and that exact character elsewhere,
    // so a one-digit month or a missing Z fails before any conversion.
    if (text.size() != 20)
        return false;
    for (int i = 0; i < text.size(); ++i) {
        const char c = text.at(i);
        const char expected = "0000-00-00T00:00:00Z"[i];
        if (expected == '0' ? (c < '0' || c > '9') : c != expected)
            return false;
    }
    const QDate date(text.mid(0, 4).toInt(), text.mid(5, 2).toInt(), text.mid(8, 2).toInt());
    const QTime time(text.mid(11, 2).toInt(), text.mid(14, 2).toInt(), text.mid(17, 2).toInt());
    // Well-formed but impossible values, such as 2024-02-30 or second 60, give an invalid date or
    // time.
    if (!date.isValid() || !time.isValid())
        return false;
    *out = QDateTime(date, time, Qt::UTC);
    // Formatting again and comparing leaves the text that formatTime writes as the only accepted
    // spelling.
    return formatTime(*out) == text;
}

bool parseVersion(const QByteArray &text, int *out)
{
    // Takes one to ten digits with no leading zero except for 0 itself, so 013 is refused; a sign
    // is not a digit and fails in the loop.
    if (text.isEmpty() || text.size() > 10 || (text.size() > 1 && text.at(0) == '0'))
        return false;
    qint64 value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    // Ten digits always fit in qint64, so the sum cannot overflow; 2147483648 is refused here as
    // larger than INT_MAX.
    if (value > INT_MAX)
        return false;
    *out = int(value);
    return true;
}

bool sodiumReady()
{
    // Safe to call from several threads and more than once.
    return sodium_init() >= 0;
}

// Reads the lines of the signed part one by one; every line ends in "\n".
class LineReader
{
public:
    // Holds only a reference, so the text must outlive the reader; parse keeps its body alive for
    // the whole walk.
    explicit LineReader(const QByteArray &text)
        : m_text(text)
    {
    }
    bool atEnd() const { return m_pos >= m_text.size(); }
    QByteArray peek() const
    {
        const int end = int(m_text.indexOf('\n', m_pos));
        return m_text.mid(m_pos, end - m_pos);
    }
    QByteArray next()
    {
        const QByteArray line = peek();
        // Steps past the line and its newline; number() then names the line just read, counting
        // from 1, for error messages.
        m_pos += int(line.size()) + 1;
        ++m_number;
        return line;
    }
    int number() const { return m_number; }

private:
    const QByteArray &m_text;
    qsizetype m_pos = 0;
    int m_number = 0;
};

// The value of a "name value" line, or a null array when the line is another one.
QByteArray valueOf(const QByteArray &line, const char *name)
{
    const QByteArray prefix = QByteArray(name) + ' ';
    if (!line.startsWith(prefix))
        return QByteArray();
    const QByteArray value = line.mid(prefix.size());
    // A present but empty value becomes a non-null empty array, so "type " followed by nothing
    // differs from a missing line and fails later on its value.
    return value.isNull() ? QByteArray("") : value;
}

} // namespace

QString ReleaseStatement::fileName(const QString &clientType)
{
    return clientType + QStringLiteral(".release");
}

QString ReleaseStatement::remotePath(const QString &section, const QString &key)
{
    return section + QLatin1Char('/') + key;
}

QByteArray ReleaseStatement::body() const
{
    // A field that parse would refuse makes the whole text empty, rather than writing a statement
    // that cannot be read back.
    if (clientType.isEmpty() || version < 0 || !isLowerHex(productIniSha256, 64)
        || (!patchIndexSha256.isEmpty() && !isLowerHex(patchIndexSha256, 64)) || !signedAt.isValid())
        return QByteArray();
    QByteArray out;
    out += Magic + ' ' + QByteArray::number(Format) + '\n';
    out += "type " + encodePath(clientType) + '\n';
    out += "version " + QByteArray::number(version) + '\n';
    out += "product-ini " + productIniSha256 + '\n';
    if (!patchIndexSha256.isEmpty())
        out += "patch-index " + patchIndexSha256 + '\n';
    out += "signed " + formatTime(signedAt) + '\n';
    if (expires.isValid())
        out += "expires " + formatTime(expires) + '\n';

    QList<QPair<QByteArray, FileHashes>> lines;
    for (auto it = files.constBegin(); it != files.constEnd(); ++it) {
        const FileHashes &h = it.value();
        if (it.key().isEmpty() || !isLowerHex(h.sha256, 64)
            || (!h.unpackedSha256.isEmpty() && !isLowerHex(h.unpackedSha256, 64)))
            return QByteArray();
        lines.append({encodePath(it.key()), h});
    }
    // Sorted again by escaped text because parse checks that order, which can differ from the
    // QMap's: "a b" comes before "a!b" as strings, but "a%20b" comes after "a!b" as bytes.
    std::sort(lines.begin(), lines.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    for (const auto &line : lines) {
        // An empty unpacked digest is written as -, which parse reads back as empty.
        const QByteArray unpacked = line.second.unpackedSha256.isEmpty() ? QByteArray("-")
                                                                         : line.second.unpackedSha256;
        out += "file " + line.second.sha256 + ' ' + unpacked + ' ' + line.first + '\n';
    }
    return out;
}

QByteArray ReleaseStatement::signatureLine(const QByteArray &signature)
{
    return SignaturePrefix + signature.toHex() + '\n';
}

bool ReleaseStatement::parse(const QByteArray &bytes, ReleaseStatement *statement, QByteArray *signedPart,
                             QByteArray *signature, QString *error)
{
    const auto fail = [error](const QString &text) {
        if (error)
            *error = text;
        return false;
    };
    if (bytes.size() > MaxSize)
        return fail(QStringLiteral("larger than %1 bytes").arg(MaxSize));
    if (!bytes.endsWith('\n'))
        return fail(QStringLiteral("does not end with a line break"));

    // Searching back from the byte before the final newline finds the end of the line before it;
    // +1 gives the start of the last line, or 0 for single-line input, whose empty body then fails
    // at the first line.
    const qsizetype lastStart = bytes.lastIndexOf('\n', bytes.size() - 2) + 1;
    const QByteArray last = bytes.mid(lastStart, bytes.size() - 1 - lastStart);
    if (!last.startsWith(SignaturePrefix))
        return fail(QStringLiteral("the last line is not the signature"));
    const QByteArray sigHex = last.mid(SignaturePrefix.size());
    if (!isLowerHex(sigHex, 2 * SignatureSize))
        return fail(QStringLiteral("the signature is not %1 lower-case hexadecimal digits").arg(2 * SignatureSize));

    // The signed part is every byte before the signature line, its final newline included, exactly
    // as received.
    const QByteArray body = bytes.left(lastStart);
    ReleaseStatement s;
    LineReader lines(body);
    const auto lineError = [&lines, &fail](const QString &text) {
        return fail(QStringLiteral("line %1: %2").arg(lines.number()).arg(text));
    };

    if (lines.atEnd() || lines.next() != Magic + ' ' + QByteArray::number(Format))
        return lineError(QStringLiteral("not a release statement of format %1").arg(Format));

    // A missing line yields a null value, which each check below treats the same as a line for
    // another field.
    QByteArray value = lines.atEnd() ? QByteArray() : valueOf(lines.next(), "type");
    if (value.isNull() || !decodeText(value, &s.clientType))
        return lineError(QStringLiteral("expected the client type"));

    value = lines.atEnd() ? QByteArray() : valueOf(lines.next(), "version");
    if (value.isNull() || !parseVersion(value, &s.version))
        return lineError(QStringLiteral("expected the version number"));

    value = lines.atEnd() ? QByteArray() : valueOf(lines.next(), "product-ini");
    if (!isLowerHex(value, 64))
        return lineError(QStringLiteral("expected the product ini's SHA-256"));
    s.productIniSha256 = value;

    // Optional fields are tested with peek, so a line that is not this field is left for the next
    // check.
    if (!lines.atEnd() && !valueOf(lines.peek(), "patch-index").isNull()) {
        value = valueOf(lines.next(), "patch-index");
        if (!isLowerHex(value, 64))
            return lineError(QStringLiteral("expected the patch index's SHA-256"));
        s.patchIndexSha256 = value;
    }

    value = lines.atEnd() ? QByteArray() : valueOf(lines.next(), "signed");
    if (value.isNull() || !parseTime(value, &s.signedAt))
        return lineError(QStringLiteral("expected the time of signing"));

    if (!lines.atEnd() && !valueOf(lines.peek(), "expires").isNull()) {
        if (!parseTime(valueOf(lines.next(), "expires"), &s.expires))
            return lineError(QStringLiteral("expected the expiry time"));
    }

    QByteArray previousPath;
    while (!lines.atEnd()) {
        const QByteArray line = lines.next();
        value = valueOf(line, "file");
        // "<64> <64 or -> <path>": the path may not hold a blank, so three fields exactly.
        const QList<QByteArray> fields = value.split(' ');
        if (value.isNull() || fields.size() != 3)
            return lineError(QStringLiteral("expected a file line"));
        FileHashes hashes;
        if (!isLowerHex(fields.at(0), 64))
            return lineError(QStringLiteral("expected a file's SHA-256"));
        hashes.sha256 = fields.at(0);
        if (fields.at(1) != "-") {
            if (!isLowerHex(fields.at(1), 64))
                return lineError(QStringLiteral("expected an unpacked file's SHA-256 or \"-\""));
            hashes.unpackedSha256 = fields.at(1);
        }
        QString path;
        if (!decodeText(fields.at(2), &path))
            return lineError(QStringLiteral("the file path is not written as it must be"));
        // Requiring strictly rising bytes of the escaped paths refuses unsorted lines and a
        // repeated path alike; previousPath is null only before the first file line.
        if (!previousPath.isNull() && !(previousPath < fields.at(2)))
            return lineError(QStringLiteral("file lines are not sorted or repeat a path"));
        previousPath = fields.at(2);
        s.files.insert(path, hashes);
    }

    // Outputs are written only after the whole text has been read, so on failure the caller's
    // statement, signed part and signature stay as they were.
    if (statement)
        *statement = s;
    if (signedPart)
        *signedPart = body;
    if (signature)
        *signature = QByteArray::fromHex(sigHex);
    return true;
}

bool ReleaseStatement::verifySignature(const QByteArray &signedPart, const QByteArray &signature,
                                       const QList<QByteArray> &publicKeys)
{
    // A signature of the wrong size, or a library that fails to initialise, fails the check before
    // any key is tried.
    if (signature.size() != SignatureSize || !sodiumReady())
        return false;
    for (const QByteArray &key : publicKeys) {
        // Keys of the wrong length are skipped instead of failing the whole check; an empty key
        // list verifies nothing.
        if (key.size() != PublicKeySize)
            continue;
        // crypto_sign_verify_detached returns 0 when the key verifies the signature over exactly
        // these bytes, and the first key that does ends the search.
        if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(signature.constData()),
                                        reinterpret_cast<const unsigned char *>(signedPart.constData()),
                                        quint64(signedPart.size()),
                                        reinterpret_cast<const unsigned char *>(key.constData()))
            == 0)
            return true;
    }
    return false;
}

QByteArray ReleaseStatement::publicKeyFromText(const QByteArray &text)
{
    // Surrounding whitespace, the final newline included, is dropped and the digits are lowered,
    // so upper-case key files are accepted; anything but 64 hex digits after the prefix gives an
    // empty array.
    const QByteArray line = text.trimmed();
    if (!line.startsWith(PublicKeyPrefix))
        return QByteArray();
    const QByteArray hex = line.mid(PublicKeyPrefix.size()).toLower();
    if (!isLowerHex(hex, 2 * PublicKeySize))
        return QByteArray();
    return QByteArray::fromHex(hex);
}

bool ReleaseStatement::operator==(const ReleaseStatement &other) const
{
    return clientType == other.clientType && version == other.version
        && productIniSha256 == other.productIniSha256 && patchIndexSha256 == other.patchIndexSha256
        && signedAt == other.signedAt && expires == other.expires && files == other.files;
}
