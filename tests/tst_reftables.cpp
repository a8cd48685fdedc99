/*
 * Tests the shared code-to-name reference tables, RefTables::codeKey, which turns code text into
 * an int key, and readNsiNames, which reads nsi/F032.xml or nsi/F020.xml from the current
 * directory into a map. readNsiNames reports its outcome in NsiReadResult (found, opened,
 * complete, stored, skipped, error) and writes messages that LogCapture collects. init makes a
 * fresh temporary directory the current directory and resets a two-row table, and cleanup restores
 * the old directory. The global tables persist between slots, and their operator[] inserts empty
 * entries, so checks on them skip or tolerate empty names.
 */
#include "model/nsireader.h"
#include "model/reftables.h"
#include "support/logcapture.h"

#include <QtTest>
#include <QTemporaryDir>
#include <QTextCodec>

namespace {

// %1 is filled with the same encoding name that writeF032 uses to encode the text, so the
// declaration always matches the bytes.
const char* const header = "<?xml version=\"1.0\" encoding=\"%1\"?>\n";

// fromStdString decodes UTF-8, so the names in the tables are compared as UTF-8 text.
QString u(const std::string& s)
{
    return QString::fromStdString(s);
}

} // namespace

class TestRefTables : public QObject
{
    Q_OBJECT

    QTemporaryDir* dir = nullptr;
    // Restored in cleanup so later slots do not run inside a directory that has been deleted.
    QString oldCwd;
    std::map<int, std::string> table;

    // Writes ./nsi/F032.xml in the given encoding.
    void writeF032(const QString& body, const char* encoding = "UTF-8")
    {
        // The path is relative, so it lands in the temporary directory that init made current.
        QVERIFY(QDir().mkpath(QStringLiteral("nsi")));
        QFile f(QStringLiteral("nsi/F032.xml"));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        const QString text = QString::fromLatin1(header).arg(QLatin1String(encoding)) + body;
        f.write(QTextCodec::codecForName(encoding)->fromUnicode(text));
        f.close();
    }

private slots:
    void init()
    {
        dir = new QTemporaryDir;
        QVERIFY(dir->isValid());
        oldCwd = QDir::currentPath();
        QDir::setCurrent(dir->path());
        // A table as the program has it: built-in names.
        table = {{970001, "ГБУЗ ВСТРОЕННАЯ"}, {970002, "ГБУЗ ВТОРАЯ"}};
    }
    // The working directory is restored before the directory is deleted, since QTemporaryDir
    // removes its folder on delete.
    void cleanup()
    {
        QDir::setCurrent(oldCwd);
        delete dir;
        dir = nullptr;
    }

    // Codes are given as text with leading zeros. The "2011 latin C" name puts a Latin C inside a
    // Cyrillic word, because the table entry holds exactly that spelling.
    void givenInsurerRows_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("name");
        QTest::newRow("fund") << "97000" << "МЕВРА ЮК";
        QTest::newRow("97007") << "97007" << "АЛЬФАСТРАХОВАНИЕ";
        QTest::newRow("97008") << "97008" << "ООО СК ИНГОССТРАХ-М";
        QTest::newRow("97009 mixed case") << "97009" << "СОГАЗ-Мед";
        QTest::newRow("01001 is 1001") << "01001" << "ФИЛИАЛ ООО ВТБ МЕДИЦИНА В РЕСПУБЛИКЕ АДЫГЕЯ";
        QTest::newRow("1002") << "01002" << "АО СТРАХОВАЯ КОМПАНИЯ СОГАЗ-МЕД";
        QTest::newRow("2011 latin C") << "02011" << QStringLiteral("ФИЛИАЛ ООО АЛЬФА") + QLatin1Char('C') + "ТРАХОВАНИЕ-МС В Г. УФА";
        QTest::newRow("05501") << "05501" << "ФИЛИАЛ АО МАКС-М В Г.МАХАЧКАЛА";
        QTest::newRow("77012") << "77012" << "АО СТРАХОВАЯ КОМПАНИЯ СОГАЗ-МЕД";
        QTest::newRow("77013") << "77013" << "ООО СК ИНГОССТРАХ-М";
        QTest::newRow("84001") << "84001" << "БАЙКОНУРСКИЙ ФИЛИАЛ ООО ВТБ МС";
        QTest::newRow("86003") << "86003" << "ООО МСК МАКСИМУС";
    }
    void givenInsurerRows()
    {
        QFETCH(QString, code);
        QFETCH(QString, name);
        // operator[] reads a missing key as an empty name, so an absent row fails the comparison
        // instead of throwing.
        QCOMPARE(u(mSmoCodeName[RefTables::codeKey(code.toStdString())]), name);
    }

    void homeRegionKeys()
    {
        std::vector<int> home;
        // Keys in [97000, 98000) with non-empty names. The filter matters because operator[] in
        // other slots can leave empty entries behind.
        for (auto it = mSmoCodeName.lower_bound(97000); it != mSmoCodeName.end() && it->first < 98000; ++it)
            if (!it->second.empty())
                home.push_back(it->first);
        QCOMPARE(home, (std::vector<int> {97000, 97002, 97004, 97005, 97007, 97008, 97009}));
        for (int key : {97002, 97004, 97005})
            QVERIFY(u(mSmoCodeName[key]).contains(QStringLiteral("ФИЛИАЛ")));
        // The organisation tables share their keys.
        QCOMPARE(mLpuCodeName.size(), mLpuIdFrmo.size());
        // With equal sizes, finding every key of one table in the other proves both hold the same
        // keys.
        for (const auto& row : mLpuCodeName)
            QVERIFY(mLpuIdFrmo.count(row.first));
    }

    void missingKeysReadEmptyAndAreAdded()
    {
        // codeKey gives 97001, 12345 and 0. Before the first read each key is absent or empty.
        // Reading it adds it with an empty name, and a repeated read does not add a second entry.
        for (const std::string code : {"97001", "12345", ""}) {
            const int key = RefTables::codeKey(code);
            QVERIFY(mSmoCodeName.count(key) == 0 || mSmoCodeName.at(key).empty());
            QVERIFY(mSmoCodeName[key].empty());
            QVERIFY(mSmoCodeName.count(key) == 1);
            QVERIFY(mSmoCodeName[key].empty());
        }
        QVERIFY(mLpuCodeName[999999].empty());
        QVERIFY(mLpuIdFrmo[999999].empty());

        QCOMPARE(mSmoIdCode[7], 97007);
        // Id 9 maps to 97002, not 97009. The unmapped id 8 reads as 0 and then exists.
        QCOMPARE(mSmoIdCode[9], 97002);
        QCOMPARE(mSmoIdCode[10], 97009);
        QCOMPARE(mSmoIdCode[8], 0);
        QVERIFY(mSmoIdCode.count(8) == 1);
    }

    void codeKeys_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("key");
        // Only decimal digits, optionally surrounded by whitespace, are accepted, so "010" is 10,
        // not octal 8. Empty text, letters, a sign or a value above the int range (99999999999 >
        // 2147483647) all give 0.
        QTest::newRow("leading zero") << "01001" << 1001;
        QTest::newRow("not octal") << "010" << 10;
        QTest::newRow("blanks") << " 970001\n" << 970001;
        QTest::newRow("empty") << "" << 0;
        QTest::newRow("letters") << "97A001" << 0;
        QTest::newRow("signed") << "-5" << 0;
        QTest::newRow("too large") << "99999999999" << 0;
    }
    void codeKeys()
    {
        QFETCH(QString, text);
        QFETCH(int, key);
        QCOMPARE(RefTables::codeKey(text.toStdString()), key);
    }

    void readsUtf8RecordsAndReplacesBuiltIn()
    {
        // Fields may come in any order and mcod may carry blanks. The mcod inside zglv is not a
        // record, so 111111 is never stored. 970001 is replaced, 970002 kept and 970099 added,
        // giving stored 2 and no log output.
        writeF032(QStringLiteral(
            "<packet><zglv><type>F032</type><mcod>111111</mcod></zglv>\n"
            "<zap><idmo>1</idmo><mcod>970001</mcod><nam_mok>ГБУЗ «НОВОЕ ИМЯ»</nam_mok></zap>\n"
            "<zap><nam_mok>ООО НОВАЯ</nam_mok><mcod> 970099 </mcod></zap>\n"
            "</packet>\n"));
        LogCapture log;
        const NsiReadResult r = readNsiNames(nsiF032(), table);
        QVERIFY(r.complete);
        QCOMPARE(r.stored, 2);
        QCOMPARE(u(table[970001]), QStringLiteral("ГБУЗ «НОВОЕ ИМЯ»"));
        QCOMPARE(u(table[970002]), QStringLiteral("ГБУЗ ВТОРАЯ"));
        QCOMPARE(u(table[970099]), QStringLiteral("ООО НОВАЯ"));
        QCOMPARE(table.count(111111), size_t(0));
        QVERIFY(log.lines.empty());
    }

    void readsWindows1251()
    {
        // The text is written in windows-1251, as its declaration says, and must be read back as
        // the same UTF-8 name.
        writeF032(QStringLiteral("<packet><zap><mcod>970003</mcod><nam_mok>ГБУЗ ЦРБ Ёлкино</nam_mok></zap></packet>"),
            "windows-1251");
        QVERIFY(readNsiNames(nsiF032(), table).complete);
        QCOMPARE(u(table[970003]), QStringLiteral("ГБУЗ ЦРБ Ёлкино"));
    }

    void readsRecordsNestedDeeper()
    {
        // zap is found at any depth, and nam_mok is found inside a child element. Element names
        // are case-sensitive: neither the ZAP nor the MCOD record is stored, and only one of them
        // counts as skipped.
        writeF032(QStringLiteral(
            "<packet><a><b><zap><mcod>970004</mcod><x><nam_mok>ГЛУБОКО</nam_mok></x></zap></b></a>"
            "<ZAP><mcod>970005</mcod><nam_mok>ВЕРХНИЙ РЕГИСТР</nam_mok></ZAP>"
            "<zap><MCOD>970006</MCOD><nam_mok>ИМЯ</nam_mok></zap></packet>"));
        LogCapture log;
        const NsiReadResult r = readNsiNames(nsiF032(), table);
        QCOMPARE(u(table[970004]), QStringLiteral("ГЛУБОКО"));
        // Names differing only in case are not recognised.
        QCOMPARE(table.count(970005), size_t(0));
        QCOMPARE(table.count(970006), size_t(0));
        QCOMPARE(r.stored, 1);
        QCOMPARE(r.skipped, 1);
    }

    void recordsWithoutNameOrCodeAreSkipped()
    {
        // Five records are skipped: no name, a blank name, no code, a non-numeric code and code 0.
        // The built-in names survive, and a single summary line is logged.
        writeF032(QStringLiteral(
            "<packet>"
            "<zap><mcod>970001</mcod></zap>"
            "<zap><mcod>970002</mcod><nam_mok>  </nam_mok></zap>"
            "<zap><nam_mok>БЕЗ КОДА</nam_mok></zap>"
            "<zap><mcod>97-0001</mcod><nam_mok>КРИВОЙ КОД</nam_mok></zap>"
            "<zap><mcod>0</mcod><nam_mok>НУЛЬ</nam_mok></zap>"
            "<zap><mcod>970010</mcod><nam_mok>ГОДНАЯ</nam_mok></zap>"
            "</packet>"));
        LogCapture log;
        const NsiReadResult r = readNsiNames(nsiF032(), table);
        QVERIFY(r.complete);
        QCOMPARE(r.stored, 1);
        QCOMPARE(r.skipped, 5);
        QCOMPARE(u(table[970001]), QStringLiteral("ГБУЗ ВСТРОЕННАЯ"));
        QCOMPARE(u(table[970002]), QStringLiteral("ГБУЗ ВТОРАЯ"));
        QCOMPARE(table.count(0), size_t(0));
        QCOMPARE(u(table[970010]), QStringLiteral("ГОДНАЯ"));
        QCOMPARE(log.lines.size(), size_t(1));
        QVERIFY(log.has("F032 file: 5 record(s) without a name or a numeric code skipped."));
    }

    void recordCutOffAtTheEndIsDroppedAndSaid()
    {
        // The file ends inside an open zap, so that partial record is not applied and 970001 keeps
        // its built-in name.
        writeF032(QStringLiteral(
            "<packet><zap><mcod>970020</mcod><nam_mok>ЦЕЛАЯ</nam_mok></zap>"
            "<zap><mcod>970001</mcod><nam_mok>ОБРЕЗАННАЯ</nam_mok>"));
        LogCapture log;
        const NsiReadResult r = readNsiNames(nsiF032(), table);
        QVERIFY(!r.complete);
        QCOMPARE(u(table[970020]), QStringLiteral("ЦЕЛАЯ"));
        QCOMPARE(u(table[970001]), QStringLiteral("ГБУЗ ВСТРОЕННАЯ"));
        QCOMPARE(log.lines.size(), size_t(1));
        QVERIFY(log.has("F032 file breaks off at line"));
        QVERIFY(log.has("Only the 1 record(s) before it were read."));
    }

    void brokenFileKeepsRecordsBeforeTheBreak()
    {
        writeF032(QStringLiteral(
            "<packet><zap><mcod>970030</mcod><nam_mok>ДО</nam_mok></zap>\n"
            "<zap><mcod>970031</mcod><nam_mok>СЛОМАНО</mcod></zap>\n"
            "<zap><mcod>970032</mcod><nam_mok>ПОСЛЕ</nam_mok></zap></packet>"));
        LogCapture log;
        const NsiReadResult r = readNsiNames(nsiF032(), table);
        QVERIFY(!r.complete);
        QVERIFY(!r.error.isEmpty());
        QCOMPARE(u(table[970030]), QStringLiteral("ДО"));
        QCOMPARE(table.count(970031), size_t(0));
        QCOMPARE(table.count(970032), size_t(0));
        QVERIFY(log.has("F032 file breaks off at line 3"));
    }

    void missingFileLeavesTheTable()
    {
        // Without the file, the table and the log end up exactly as compared below.
        const auto before = table;
        LogCapture log;
        const NsiReadResult r = readNsiNames(nsiF032(), table);
        QVERIFY(!r.found);
        QCOMPARE(table, before);
        QCOMPARE(log.lines, std::vector<std::string> {"F032 file not found."});
    }

    void unreadableFileLeavesTheTable()
    {
        // A folder in the file's place exists but cannot be opened as a file.
        QVERIFY(QDir().mkpath(QStringLiteral("nsi/F032.xml")));
        const auto before = table;
        LogCapture log;
        const NsiReadResult r = readNsiNames(nsiF032(), table);
        // found is true but opened is false, and the only log line is the open error.
        QVERIFY(r.found && !r.opened);
        QCOMPARE(table, before);
        QCOMPARE(log.lines, std::vector<std::string> {"Error open input buffer "});
    }

    void insurerListUsesItsOwnElements()
    {
        QVERIFY(QDir().mkpath(QStringLiteral("nsi")));
        QFile f(QStringLiteral("nsi/F020.xml"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        // F020 uses smocod and nam_smok. The record with mcod and nam_mok is ignored, and "01001"
        // replaces the name under key 1001.
        f.write(QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?><packet>"
                               "<zap><smocod>01001</smocod><nam_smok>НОВОЕ ИМЯ</nam_smok></zap>"
                               "<zap><mcod>970001</mcod><nam_mok>НЕ ТА</nam_mok></zap></packet>")
                    .toUtf8());
        f.close();
        std::map<int, std::string> smo {{1001, "СТАРОЕ"}};
        LogCapture log;
        readNsiNames(nsiF020(), smo);
        QCOMPARE(u(smo[1001]), QStringLiteral("НОВОЕ ИМЯ"));
        QCOMPARE(smo.count(970001), size_t(0));

        QVERIFY(QFile::remove(QStringLiteral("nsi/F020.xml")));
        // Cleared so that only the message from the second read is compared.
        log.lines.clear();
        readNsiNames(nsiF020(), smo);
        QCOMPARE(log.lines, std::vector<std::string> {"F020 file not found."});
    }
};

QTEST_GUILESS_MAIN(TestRefTables)
#include "tst_reftables.moc"
