/*
 * Parses the update server's INI-style settings into per-channel versions and labels, a news text
 * and a banner picture and click address, then encodes them as the Latin-1 datagrams the server
 * sends. parse walks the lines once, tracking the current section, filling fields by section and
 * key and collecting warnings. A second pass clears values the reply formats cannot carry and
 * checks the encoded sizes against the reply limits. The three reply methods read only the
 * struct's fields, so they give the final answers only after parse has done its clearing.
 */
#include "serversettings.h"

#include <QRegularExpression>

namespace {

// Indexed by channel, so entry c names versions[c] and labels[c]; the same strings serve as keys,
// as prefixes of the "_label" keys and in warning text.
const char *const ChannelKeys[ServerSettings::ChannelCount] = {"stable", "beta", "alpha"};

// Lets every check run the same way whether or not the caller collects warnings; with a null list
// the text is dropped.
void warn(QStringList *warnings, const QString &text)
{
    if (warnings)
        warnings->append(text);
}

// Latin-1 bytes of a value; characters outside Latin-1 become "?".
QByteArray toWire(const QString &text)
{
    return text.toLatin1();
}

// Tests each UTF-16 unit, so a character outside the Basic Multilingual Plane, stored as a
// surrogate pair, also fails.
bool isLatin1(const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() > 0xff)
            return false;
    }
    return true;
}

} // namespace

ServerSettings ServerSettings::parse(const QByteArray &content, QStringList *warnings)
{
    ServerSettings settings;
    QString section;
    const QString text = QString::fromUtf8(content);
    // "\r\n" comes first in the alternation, so a Windows line end counts as one break, not two,
    // and line numbers in warnings match the file.
    const QStringList lines = text.split(QRegularExpression(QStringLiteral("\r\n|\n|\r")));
    for (int i = 0; i < lines.size(); ++i) {
        const QString line = lines.at(i).trimmed();
        const int lineNo = i + 1;
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')) || line.startsWith(QLatin1Char(';')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            if (!line.endsWith(QLatin1Char(']'))) {
                warn(warnings, QStringLiteral("line %1: malformed section header").arg(lineNo));
                // Clearing the section makes the keys that follow count as unknown instead of
                // landing in the previous section.
                section = QString();
                continue;
            }
            // Trimmed and lower-cased, so "[ Versions ]" selects the versions section; keys are
            // lower-cased the same way.
            section = line.mid(1, line.size() - 2).trimmed().toLower();
            continue;
        }
        // Only the first "=" splits, so "text = a=b" keeps "a=b" as the value.
        const int equals = line.indexOf(QLatin1Char('='));
        if (equals < 0) {
            warn(warnings, QStringLiteral("line %1: no \"=\"").arg(lineNo));
            continue;
        }
        const QString key = line.left(equals).trimmed().toLower();
        QString value = line.mid(equals + 1);
        // A "#" standing alone after a blank starts a comment ("stable = 12  # note");
        // one inside a word belongs to the value ("3.1 beta#2", "page#top").
        static const QRegularExpression inlineComment(QStringLiteral("(^|\\s)#(\\s|$)"));
        // For the value " 12  # note" the match starts at index 4, the blank before "#";
        // truncating gives " 12 ", which trims to "12". "beta#2" has no match because "a" precedes
        // the "#".
        const QRegularExpressionMatch comment = inlineComment.match(value);
        if (comment.hasMatch())
            value.truncate(comment.capturedStart());
        value = value.trimmed();
        // Only a warning: the value is kept, and toWire turns each such character into "?" when
        // the reply is built.
        if (!isLatin1(value))
            warn(warnings, QStringLiteral("line %1: characters outside Latin-1 are sent as \"?\"").arg(lineNo));

        bool known = false;
        if (section == QLatin1String("versions")) {
            for (int c = 0; c < ChannelCount; ++c) {
                if (key == QLatin1String(ChannelKeys[c])) {
                    // A repeated key overwrites the earlier one, so the last occurrence in the
                    // file wins.
                    settings.versions[c] = value;
                    known = true;
                } else if (key == QLatin1String(ChannelKeys[c]) + QLatin1String("_label")) {
                    settings.labels[c] = value;
                    known = true;
                }
            }
        } else if (section == QLatin1String("news") && key == QLatin1String("text")) {
            settings.news = value;
            known = true;
        } else if (section == QLatin1String("banner")) {
            if (key == QLatin1String("picture")) {
                settings.bannerUrl = value;
                known = true;
            } else if (key == QLatin1String("click")) {
                settings.clickUrl = value;
                known = true;
            }
        }
        // Keys before any section header land here too, reported with an empty section name.
        if (!known)
            warn(warnings, QStringLiteral("line %1: unknown setting \"%2\" in section [%3]")
                               .arg(lineNo).arg(key, section));
    }

    // Only plain digits pass: "12" stays, while "1.2" or "+12" is cleared; an empty version is
    // allowed and sends an empty field.
    static const QRegularExpression decimal(QStringLiteral("^[0-9]+$"));
    for (int c = 0; c < ChannelCount; ++c) {
        if (!settings.versions[c].isEmpty() && !decimal.match(settings.versions[c]).hasMatch()) {
            warn(warnings, QStringLiteral("%1: version \"%2\" is not a decimal number; channel left empty")
                               .arg(QLatin1String(ChannelKeys[c]), settings.versions[c]));
            settings.versions[c].clear();
        }
        // versionsReply separates channels with ",", so a label containing one would shift every
        // later field.
        if (settings.labels[c].contains(QLatin1Char(','))) {
            warn(warnings, QStringLiteral("%1_label: a label must not contain \",\"; label dropped")
                               .arg(QLatin1String(ChannelKeys[c])));
            settings.labels[c].clear();
        }
    }
    // Only reported: versionsReply is still sent in full.
    if (settings.versionsReply().size() > MaxVersionsReply)
        warn(warnings, QStringLiteral("versions: the reply is longer than %1 bytes; clients cut it")
                           .arg(MaxVersionsReply));
    // newsReply cuts the text to MaxNewsReply, so this only reports the cut.
    if (toWire(settings.news).size() > MaxNewsReply)
        warn(warnings, QStringLiteral("news: the text is longer than %1 bytes and is cut").arg(MaxNewsReply));

    // bannerReply joins the two addresses with ",", so a comma inside either one would split the
    // reply in the wrong place; clearing both makes bannerReply empty.
    if (settings.bannerUrl.contains(QLatin1Char(',')) || settings.clickUrl.contains(QLatin1Char(','))) {
        warn(warnings, QStringLiteral("banner: addresses must not contain \",\"; no banner is offered"));
        settings.bannerUrl.clear();
        settings.clickUrl.clear();
    }
    // Checked after the comma check, on what would actually be sent.
    if (settings.bannerReply().size() > MaxBannerReply) {
        warn(warnings, QStringLiteral("banner: the reply is longer than %1 bytes; no banner is offered")
                           .arg(MaxBannerReply));
        settings.bannerUrl.clear();
        settings.clickUrl.clear();
    }
    return settings;
}

// Versions "12", "", "7" with labels "Stable", "x", "" give "12#Stable,,7": the beta label is
// dropped because its version is empty, and a comma still stands between each pair of fields.
QByteArray ServerSettings::versionsReply() const
{
    QByteArray reply;
    for (int c = 0; c < ChannelCount; ++c) {
        if (c > 0)
            reply += ',';
        reply += toWire(versions[c]);
        if (!versions[c].isEmpty() && !labels[c].isEmpty())
            reply += '#' + toWire(labels[c]);
    }
    return reply;
}

QByteArray ServerSettings::newsReply() const
{
    // Latin-1 is one byte per character, so the cut at MaxNewsReply bytes never splits a
    // character.
    const QByteArray text = toWire(news).left(MaxNewsReply);
    // An empty datagram could be taken for a failed read; a lone zero byte
    // reads as an empty text everywhere.
    return text.isEmpty() ? QByteArray(1, '\0') : text;
}

QByteArray ServerSettings::bannerReply() const
{
    // Without a picture address there is no banner, even if a click address is set; the empty
    // result tells the server to stay silent.
    if (bannerUrl.isEmpty())
        return QByteArray();
    return toWire(bannerUrl) + ',' + toWire(clickUrl);
}
