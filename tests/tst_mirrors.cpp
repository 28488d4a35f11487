/*
 * Tests the mirror pool on its own. It is loaded either from a mirror list through initDefault or,
 * for the alpha channel, from a single address in the update settings through initAlpha. It hands
 * mirrors out with getRandomMirror and takes them back with releaseMirror, and it drops them after
 * too many errors. Each test gets fresh directories from init, which cleanup destroys. The private
 * load helper writes a generated list and checks that the names come back in list order. Signal
 * spies on fatalError and message check exactly what the pool reports and how often.
 */
#include "mirrors.h"
#include "testdirs.h"
#include "testmain.h"

#include <QCoreApplication>
#include <QSet>
#include <QSignalSpy>
#include <QTranslator>
#include <QtTest>

namespace {

// Records every lookup and answers with a marked text, so a test sees which texts
// were translated and in which context.
class RecordingTranslator : public QTranslator
{
public:
    // Disambiguation and plural count are ignored. Each lookup is stored as "context|source"
    // before the source is substituted, and the reply is the source prefixed with "[T]", so a
    // spied message shows whether it went through translation.
    QString translate(const char *context, const char *sourceText, const char *, int) const override
    {
        lookups.append(QString::fromLatin1(context) + QLatin1Char('|') + QString::fromLatin1(sourceText));
        return QStringLiteral("[T]") + QString::fromLatin1(sourceText);
    }
    // No catalogue is loaded into this translator, yet it answers every lookup, so it reports
    // itself as not empty.
    bool isEmpty() const override { return false; }
    // Mutable because translate is a const override that still has to record each call.
    mutable QStringList lookups;
};

// Names in the order the pool holds its records, for comparing whole lists at once.
QStringList names(const Mirrors &pool)
{
    QStringList result;
    for (const FTPSiteAccessData &record : pool.mirrors())
        result << record.name;
    return result;
}

// A pool of the given names, each with 2 retries.
QByteArray mirrorList(const QStringList &mirrorNames)
{
    QByteArray ini = "[mirrors]\nsize=" + QByteArray::number(mirrorNames.size()) + "\n";
    for (int i = 0; i < mirrorNames.size(); ++i)
        ini += QByteArray::number(i + 1) + "\\mirror=" + mirrorNames.at(i).toUtf8() + "\n";
    for (const QString &name : mirrorNames)
        ini += "[" + name.toUtf8() + "]\nurl=http://" + name.toLower().toUtf8() + ".example/files\n";
    return ini;
}

} // namespace

class tst_Mirrors : public QObject
{
    Q_OBJECT
private slots:
    // Each test gets its own directories, so files written by one test never reach the next.
    void init()
    {
        m_dirs.reset(new TestDirs);
        QVERIFY(m_dirs->isValid());
    }
    void cleanup() { m_dirs.reset(); }

    // Every expected url ends in "/12", the number the loading test passes to initDefault,
    // appended after the configured address.
    void loading_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QStringList>("urls");
        QTest::addColumn<QList<quint32>>("retries");

        // A name made only of spaces trims to nothing, and its entry is dropped without shifting
        // the others.
        QTest::newRow("blank second entry skipped")
            << QByteArray("[mirrors]\nsize=3\n1\\mirror=One\n2\\mirror=\"   \"\n3\\mirror=Three\n"
                          "[One]\nurl=http://one.example/files\n[Three]\nurl=http://three.example/files\n")
            << QStringList({ "One", "Three" })
            << QStringList({ "http://one.example/files/12", "http://three.example/files/12" })
            << QList<quint32>({ 2, 2 });
        // Only a repeated name is skipped; two names with the same address both stay in the pool.
        QTest::newRow("final slash or not gives the same url")
            << QByteArray("[mirrors]\nsize=2\n1\\mirror=A\n2\\mirror=B\n"
                          "[A]\nurl=http://a.example/x\n[B]\nurl=http://a.example/x/\n")
            << QStringList({ "A", "B" })
            << QStringList({ "http://a.example/x/12", "http://a.example/x/12" })
            << QList<quint32>({ 2, 2 });
        // No url keys here, so each url is only the "/12" suffix. Zero, negative, non-numeric,
        // missing and 4294967295 retries all fall back to 2; only 7 is kept.
        QTest::newRow("retries 0, -5, a word, missing, 7, 4294967295")
            << QByteArray("[mirrors]\nsize=6\n1\\mirror=A\n2\\mirror=B\n3\\mirror=C\n4\\mirror=D\n5\\mirror=E\n"
                          "6\\mirror=F\n[A]\nretries=0\n[B]\nretries=-5\n[C]\nretries=many\n[E]\nretries=7\n"
                          "[F]\nretries=4294967295\n")
            << QStringList({ "A", "B", "C", "D", "E", "F" })
            << QStringList({ "/12", "/12", "/12", "/12", "/12", "/12" })
            << QList<quint32>({ 2, 2, 2, 2, 7, 2 });
        // The section is looked up under the trimmed name, so the surrounding spaces in the entry
        // do not hide its url and retries.
        QTest::newRow("names trimmed, sections found by the trimmed name")
            << QByteArray("[mirrors]\nsize=1\n1\\mirror=\"  Far Away  \"\n"
                          "[Far Away]\nurl=http://far.example\nretries=3\n")
            << QStringList({ "Far Away" }) << QStringList({ "http://far.example/12" }) << QList<quint32>({ 3 });
        // Entries beyond the declared size are not read.
        QTest::newRow("size smaller than the entries")
            << QByteArray("[mirrors]\nsize=1\n1\\mirror=A\n2\\mirror=B\n[A]\nurl=http://a\n")
            << QStringList({ "A" }) << QStringList({ "http://a/12" }) << QList<quint32>({ 2 });
        // The size does not make the pool read two billion keys. Entries 10 and 2 come out as Two
        // then Ten, in numeric order rather than file order, and "02" does not count as entry 2.
        QTest::newRow("huge size: the entries present, in entry order")
            << QByteArray("[mirrors]\nsize=2147483647\n10\\mirror=Ten\n2\\mirror=Two\n"
                          "02\\mirror=NotAnEntry\n[Two]\nurl=http://two\n[Ten]\nurl=http://ten\n")
            << QStringList({ "Two", "Ten" }) << QStringList({ "http://two/12", "http://ten/12" })
            << QList<quint32>({ 2, 2 });
        // A negative size gives an empty pool, yet initDefault still returns true with no signal.
        QTest::newRow("negative size") << QByteArray("[mirrors]\nsize=-1\n1\\mirror=A\n")
                                       << QStringList() << QStringList() << QList<quint32>();
        QTest::newRow("no array") << QByteArray("[other]\nkey=1\n") << QStringList() << QStringList()
                                  << QList<quint32>();
        // A null array means no file is written at all, which the loading test tells apart from
        // empty content.
        QTest::newRow("no file") << QByteArray() << QStringList() << QStringList() << QList<quint32>();
    }

    void loading()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QStringList, names);
        QFETCH(QStringList, urls);
        QFETCH(QList<quint32>, retries);

        const QString file = m_dirs->appFile("mirrors.ini");
        // isNull, not isEmpty: only the "no file" row leaves the file absent.
        if (!ini.isNull())
            QVERIFY(TestDirs::writeFile(file, ini));
        Mirrors pool;
        QSignalSpy fatal(&pool, &Mirrors::fatalError);
        QSignalSpy messages(&pool, &Mirrors::message);
        // initDefault succeeds on every row, even with no file or no usable entry; an empty pool
        // is not an error here.
        QVERIFY(pool.initDefault(file, 12));

        QCOMPARE(::names(pool), names);
        for (int i = 0; i < pool.mirrors().size(); ++i) {
            const FTPSiteAccessData &record = pool.mirrors().at(i);
            QCOMPARE(record.url, urls.at(i));
            QCOMPARE(record.retries, retries.at(i));
            // Besides url and retries, every record starts with timeout 15, one use allowed at a
            // time, no uses and no errors.
            QCOMPARE(record.timeout, 15);
            QCOMPARE(record.maxUseCount, 1);
            QCOMPARE(record.useCount, 0);
            QCOMPARE(record.errorCount, 0u);
        }
        QCOMPARE(fatal.count(), 0);
        QCOMPARE(messages.count(), 0);
    }

    void alphaChannel_data()
    {
        QTest::addColumn<QByteArray>("updateIni");
        QTest::addColumn<bool>("loaded");
        QTest::addColumn<QString>("url");

        // The url gets the "/5" that initAlpha is given, and a final slash does not double the
        // separator.
        QTest::newRow("address") << QByteArray("[Channel]\nalpha=http://alpha.example/rel\n") << true
                                 << "http://alpha.example/rel/5";
        QTest::newRow("address with final slash") << QByteArray("[Channel]\nalpha=http://alpha.example/rel/\n")
                                                  << true << "http://alpha.example/rel/5";
        QTest::newRow("empty value") << QByteArray("[Channel]\nalpha=\n") << false << QString();
        QTest::newRow("key missing") << QByteArray("[Channel]\nchannel=2\n") << false << QString();
    }

    // The mirror list is not consulted in the alpha channel, even when it exists.
    void alphaChannel()
    {
        QFETCH(QByteArray, updateIni);
        QFETCH(bool, loaded);
        QFETCH(QString, url);

        QVERIFY(TestDirs::writeFile(m_dirs->appFile("update.ini"), updateIni));
        QVERIFY(TestDirs::writeFile(m_dirs->appFile("mirrors.ini"), mirrorList({ "One", "Two" })));
        Mirrors pool;
        QSignalSpy fatal(&pool, &Mirrors::fatalError);
        // On failure the pool stays empty and exactly one fatalError is emitted with the fixed
        // text. On success it holds one record named Alpha Channel with 4 retries, and the mirror
        // list on disk is never read.
        QCOMPARE(pool.initAlpha(m_dirs->appFile("update.ini"), 5), loaded);
        if (loaded) {
            QCOMPARE(pool.mirrors().size(), 1);
            QCOMPARE(pool.mirrors().at(0).name, QString("Alpha Channel"));
            QCOMPARE(pool.mirrors().at(0).url, url);
            QCOMPARE(pool.mirrors().at(0).retries, 4u);
            QCOMPARE(fatal.count(), 0);
        } else {
            QVERIFY(pool.mirrors().isEmpty());
            QCOMPARE(fatal.count(), 1);
            QCOMPARE(fatal.at(0).at(0).toString(),
                     QString("Alpha parameter in channel section in update ini file not found"));
        }
    }

    // Both mirrors allow one use each. Two draws take both, and getRandomMirror returns 0 for
    // each.
    void takeAndRelease()
    {
        Mirrors pool;
        load(pool, { "One", "Two" });

        FTPSiteAccessData first;
        FTPSiteAccessData second;
        FTPSiteAccessData third;
        QCOMPARE(pool.getRandomMirror(first), 0);
        QCOMPARE(pool.getRandomMirror(second), 0);
        QVERIFY(first.name != second.name);
        QCOMPARE(first.useCount, 1); // the copy carries the increased count
        // Return 2 means every mirror is busy, and the default-constructed record is left
        // untouched, so its name stays null.
        QCOMPARE(pool.getRandomMirror(third), 2);
        QVERIFY(third.name.isNull());

        int maxUse = -1;
        int inUse = -1;
        pool.calcUseStats(maxUse, inUse);
        // Both counts are 2 with both mirrors at their single allowed use.
        QCOMPARE(maxUse, 2);
        QCOMPARE(inUse, 2);

        // After the release the second mirror is the only idle one, so the next draw has to return
        // it with the same url.
        pool.releaseMirror(second.name);
        QCOMPARE(pool.getRandomMirror(third), 0);
        QCOMPARE(third.name, second.name);
        QCOMPARE(third.url, second.url);
    }

    // The choice is uniform over idle mirrors and repeats under the same seed.
    void randomChoiceIsSeededAndCoversEveryIdleMirror()
    {
        // One mirror is held busy for the whole test, so the draws are over the two idle ones
        // only.
        Mirrors pool;
        load(pool, { "One", "Two", "Three" });
        FTPSiteAccessData busy;
        QCOMPARE(pool.getRandomMirror(busy), 0);

        // Each pick is released at once, so every draw sees the same two idle mirrors. A non-zero
        // return ends the draw with an empty list, which fails the size check.
        auto draw = [&pool](quint32 seed) {
            pool.seedRandom(seed);
            QStringList picks;
            for (int i = 0; i < 300; ++i) {
                FTPSiteAccessData record;
                if (pool.getRandomMirror(record) != 0)
                    return QStringList();
                picks << record.name;
                pool.releaseMirror(record.name);
            }
            return picks;
        };
        const QStringList picks = draw(42);
        QCOMPARE(picks.size(), 300);
        QCOMPARE(draw(42), picks);
        // Each pool draws from its own generator: another pool's draws and seeding
        // leave this pool's sequence as it was.
        {
            // Seeding and drawing the other pool between this pool's draws must leave the 300
            // picks identical to the first run.
            Mirrors other;
            load(other, { "One", "Two", "Three" });
            other.seedRandom(7);
            pool.seedRandom(42);
            QStringList interleaved;
            for (int i = 0; i < 300; ++i) {
                FTPSiteAccessData mine;
                FTPSiteAccessData theirs;
                QCOMPARE(pool.getRandomMirror(mine), 0);
                QCOMPARE(other.getRandomMirror(theirs), 0);
                interleaved << mine.name;
                pool.releaseMirror(mine.name);
                other.releaseMirror(theirs.name);
            }
            QCOMPARE(interleaved, picks);
        }
        QVERIFY(!picks.contains(busy.name));
        for (const QString &name : QStringList({ "One", "Two", "Three" })) {
            if (name != busy.name)
                QVERIFY2(picks.count(name) > 100, qPrintable(name)); // about 150 each
        }
    }

    void errorsRemoveAMirror_data()
    {
        QTest::addColumn<bool>("alpha");
        QTest::addColumn<int>("fatalErrorNumber");

        // A mirror is removed on error number retries + 1: the third with the default 2, the fifth
        // with the alpha mirror's 4.
        QTest::newRow("default 2 retries: the third error") << false << 3;
        QTest::newRow("alpha mirror 4 retries: the fifth error") << true << 5;
    }

    void errorsRemoveAMirror()
    {
        QFETCH(bool, alpha);
        QFETCH(int, fatalErrorNumber);

        Mirrors pool;
        QString name = "One";
        if (alpha) {
            QVERIFY(TestDirs::writeFile(m_dirs->appFile("update.ini"), "[Channel]\nalpha=http://a\n"));
            QVERIFY(pool.initAlpha(m_dirs->appFile("update.ini"), 3));
            name = "Alpha Channel";
        } else {
            load(pool, { "One", "Two" });
        }
        QSignalSpy messages(&pool, &Mirrors::message);
        // One error short of removal, the mirror keeps index 0, its count equals the errors added,
        // and no message has been sent.
        for (int i = 1; i < fatalErrorNumber; ++i)
            pool.addMirrorError(name);
        QCOMPARE(pool.getMirrorIndex(name), 0);
        QCOMPARE(pool.mirrors().at(0).errorCount, quint32(fatalErrorNumber - 1));
        QCOMPARE(messages.count(), 0);

        // This one error removes the mirror and sends exactly one message naming it.
        pool.addMirrorError(name);
        QCOMPARE(pool.getMirrorIndex(name), -1);
        QCOMPARE(messages.count(), 1);
        QCOMPARE(messages.at(0).at(0).toString(), QString("Mirror %1 failed too many times, removing").arg(name));
    }

    void noMirrorsIsReportedOncePerPool()
    {
        Mirrors pool;
        load(pool, { "One" });
        QSignalSpy messages(&pool, &Mirrors::message);
        // removeMirror sends nothing; only an empty pool asked for a mirror reports.
        pool.removeMirror("One");
        QCOMPARE(messages.count(), 0); // removal is silent

        FTPSiteAccessData record;
        // Return 1 means the pool has no mirrors. Three calls still send the message only once for
        // this pool.
        QCOMPARE(pool.getRandomMirror(record), 1);
        QCOMPARE(pool.getRandomMirror(record), 1);
        QCOMPARE(pool.getRandomMirror(record), 1);
        QCOMPARE(messages.count(), 1);
        QCOMPARE(messages.at(0).at(0).toString(), QString("There are no (more) known working mirrors available"));

        // A pool that was never loaded also returns 1 and sends its own first message.
        Mirrors other; // a new pool reports again
        QSignalSpy otherMessages(&other, &Mirrors::message);
        QCOMPARE(other.getRandomMirror(record), 1);
        QCOMPARE(otherMessages.count(), 1);
    }

    void unknownNamesChangeNothing()
    {
        Mirrors pool;
        load(pool, { "One", "Two" });
        FTPSiteAccessData taken;
        QCOMPARE(pool.getRandomMirror(taken), 0);
        QSignalSpy messages(&pool, &Mirrors::message);

        // Names must match exactly: a different case, a leading space, an empty name or an absent
        // name reach no record.
        for (const QString &name : { QString("one"), QString("Three"), QString(), QString(" One") }) {
            for (int i = 0; i < 5; ++i)
                pool.addMirrorError(name);
            pool.releaseMirror(name);
            pool.removeMirror(name);
            QCOMPARE(pool.getMirrorIndex(name), -1);
        }
        QCOMPARE(::names(pool), QStringList({ "One", "Two" }));
        for (const FTPSiteAccessData &record : pool.mirrors()) {
            QCOMPARE(record.errorCount, 0u);
            // The taken mirror still counts its one use, so the unmatched releaseMirror calls left
            // it untouched.
            QCOMPARE(record.useCount, record.name == taken.name ? 1 : 0);
        }
        QCOMPARE(messages.count(), 0);
    }

    // Operations by name reach only the first record of a name: a repeated entry would
    // outlive the removal of its name and hold transfers waiting for it. It is skipped.
    void repeatedNameIsSkipped()
    {
        // " A " trims to A and the fourth entry repeats B. Both repetitions are skipped with one
        // message each, in entry order.
        QVERIFY(TestDirs::writeFile(m_dirs->appFile("mirrors.ini"),
                                    "[mirrors]\nsize=4\n1\\mirror=A\n2\\mirror=B\n3\\mirror= A \n4\\mirror=B\n"
                                    "[A]\nurl=http://a\nretries=1\n[B]\nurl=http://b\n"));
        Mirrors pool;
        QSignalSpy messages(&pool, &Mirrors::message);
        QVERIFY(pool.initDefault(m_dirs->appFile("mirrors.ini"), 1));
        QCOMPARE(::names(pool), QStringList({ "A", "B" }));
        QCOMPARE(messages.count(), 2);
        QCOMPARE(messages.at(0).at(0).toString(), QString("Mirror A is listed more than once, ignoring the repetition"));
        QCOMPARE(messages.at(1).at(0).toString(), QString("Mirror B is listed more than once, ignoring the repetition"));

        // A mirror taken, then dropped (as after a 404), then given back by its transfer:
        // nothing of that name is left to draw or to wait for.
        pool.removeMirror("B");
        FTPSiteAccessData taken;
        QCOMPARE(pool.getRandomMirror(taken), 0);
        QCOMPARE(taken.name, QString("A"));
        pool.removeMirror("A");
        // Releasing a name that was already removed finds nothing, and the next draw reports an
        // empty pool.
        pool.releaseMirror("A");
        QCOMPARE(pool.getRandomMirror(taken), 1);
    }

    void poolMessagesAreTranslatedInTheirContext()
    {
        RecordingTranslator translator;
        QVERIFY(QCoreApplication::installTranslator(&translator));
        Mirrors pool;
        load(pool, { "One" });
        QSignalSpy messages(&pool, &Mirrors::message);
        // Three errors against the default 2 retries remove One; the draw that follows on the
        // empty pool sends the second message.
        for (int i = 0; i < 3; ++i)
            pool.addMirrorError("One");
        FTPSiteAccessData record;
        pool.getRandomMirror(record);
        QVERIFY(TestDirs::writeFile(m_dirs->appFile("update.ini"), "[Channel]\n"));
        Mirrors alpha;
        QSignalSpy alphaFatal(&alpha, &Mirrors::fatalError);
        alpha.initAlpha(m_dirs->appFile("update.ini"), 1);
        // The translator lives on the stack, so it is removed before the checks, while both
        // signals have already been captured.
        QCoreApplication::removeTranslator(&translator);

        QCOMPARE(messages.count(), 2);
        QCOMPARE(messages.at(0).at(0).toString(), QString("[T]Mirror One failed too many times, removing"));
        QCOMPARE(messages.at(1).at(0).toString(), QString("[T]There are no (more) known working mirrors available"));
        // The lookup uses the "Mirrors" context and the text with its %1 still in place; the name
        // is filled in after translation.
        QVERIFY(translator.lookups.contains("Mirrors|Mirror %1 failed too many times, removing"));
        QVERIFY(translator.lookups.contains("Mirrors|There are no (more) known working mirrors available"));
        // The alpha message stays as it is.
        QCOMPARE(alphaFatal.count(), 1);
        QCOMPARE(alphaFatal.at(0).at(0).toString(),
                 QString("Alpha parameter in channel section in update ini file not found"));
    }

private:
    // Every load uses 12 as the url suffix and expects the names back in the given order.
    void load(Mirrors &pool, const QStringList &mirrorNames)
    {
        QVERIFY(TestDirs::writeFile(m_dirs->appFile("mirrors.ini"), mirrorList(mirrorNames)));
        QVERIFY(pool.initDefault(m_dirs->appFile("mirrors.ini"), 12));
        QCOMPARE(::names(pool), mirrorNames);
    }

    std::unique_ptr<TestDirs> m_dirs;
};

CORVANE_TEST_GUILESS_MAIN(tst_Mirrors)
#include "tst_mirrors.moc"
