// K files: the full export and the export by list, driven through the window
// against the sample register with a few persons of their own, the writers on
// devices that fail, and the console job "-K full".
#include "app/mainwindow.h"
#include "exchange/kfile.h"
#include "support/sandboxenv.h"
#include "support/refusingdevice.h"
#include "support/sampleregister.h"
#include "support/sqlsubstitute.h"
#include "support/testwindow.h"

#include <QBuffer>
#include <QCheckBox>
#include <QDateEdit>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <QtTest>

#include <memory>

struct MainWindowProbe {
    MainWindow* w;
    template <class T>
    T* widget(const char* name) const { return TestWindow::child<T>(w, name); }
    void connectRegister()
    {
        w->serverSMEV = "srz-server";
        w->connectSMEV("clerk", "secret");
    }
    void disconnectRegister() { w->disconnectSMEV(); }
    QSqlDatabase db() const { return w->dbSMEV; }
    QString message() const { return w->messageBox.text(); }
    void setMessage(const QString& text) { w->messageBox.setText(text); }
    void setListFile(const QString& path) { w->listFilePath = path.toStdString(); }
    void setClosing(bool on) { w->closing = on; }
    QString state() const { return widget<QLabel>("l_state")->text(); }
    void click(const char* button) { QTest::mouseClick(widget<QPushButton>(button), Qt::LeftButton); }
};

namespace {

const QDate kToday(2024, 6, 15);

// Persons of insurers 97003 and 97004 besides the sample's (policy OKATO
// 06000 throughout):
// 101 two policies: type 3 stopping 2030-01-01, and type 1 without stop
//     (DBEG 2016-01-01), which the full export chooses; PRZ 001
// 102 two policies stopping 2030-01-01: types 3 (DBEG 2013-01-01) and 4
//     (DBEG 2014-01-01), the full export chooses type 4; PRZ 002
// 103 died on the export date: still in; PRZ 001
// 104 temporary certificate (type 2) ended 2020-12-31: still in; no PRZ
// 105 died the day before: in no file
// 106 (insurer 97004) every column a K record reads, the person row's own
//     PID, DBEG, POLVID and Q differing from the policy's; PRZ 004
// 107 PRZ "7/7"
// 108 (insurer 97005) control characters in the surname and the PRZ
// 109, 110 (insurer 97005) PRZ "8/8" and "8_8", which name the same file
// 111, 112 (insurer 97006) PRZ "9a" and "9A", names that differ in case only
const char* const kScript = R"(
INSERT INTO people (ID, FAM, IM, OT, W, DR, DS, ENP, PRZ, OKATO) VALUES
    (101, 'ЛАТЕСТОВ', 'ЛЕВ', 'ЛЬВОВИЧ', 1, '1970-01-01', NULL, '7700000000000101', '001', '45000000000'),
    (102, 'ТИПОВ', 'ТИХОН', 'ТИХОНОВИЧ', 1, '1971-01-01', NULL, '7700000000000102', '002', '45000000000'),
    (103, 'СЕГОДНЕВ', 'СЕМЁН', 'СЕМЁНОВИЧ', 1, '1940-01-01', '{today}', '7700000000000103', '001', '45000000000'),
    (104, 'ВРЕМЕНОВ', 'ВАДИМ', NULL, 1, '1972-01-01', NULL, '7700000000000104', NULL, '45000000000'),
    (105, 'ВЧЕРАШНЕВ', 'ВИКТОР', NULL, 1, '1941-01-01', '{today-1}', '7700000000000105', '001', '45000000000'),
    (107, 'СЛЕШЕВ', 'СТАС', NULL, 1, '1973-01-01', NULL, '7700000000000107', '7/7', '45000000000'),
    (108, 'КОН' || char(1) || 'ТРОЛЕВ' || char(27), 'КИРИЛЛ', 'КИРИЛЛОВИЧ', 1, '1974-01-01', NULL,
     '7700000000000108', '0' || char(31) || '8', '45000000000'),
    (109, 'ДРОБЕВ', 'ДАНИИЛ', NULL, 1, '1975-01-01', NULL, '7700000000000109', '8/8', '45000000000'),
    (110, 'ПОДЧЕРКОВ', 'ПЁТР', NULL, 1, '1976-01-01', NULL, '7700000000000110', '8_8', '45000000000'),
    (111, 'СТРОЧНЕВ', 'СЕРГЕЙ', NULL, 1, '1977-01-01', NULL, '7700000000000111', '9a', '45000000000'),
    (112, 'ПРОПИСНЕВ', 'ПАВЕЛ', NULL, 1, '1978-01-01', NULL, '7700000000000112', '9A', '45000000000');
INSERT INTO people (ID, PID, Q, POLVID, DBEG, FAM, IM, OT, W, DR, CN, PHONE, SS, UNEMP, DOCDT, DOCN, DOCS, DOCTP, MR,
    DOCORG, BOMJ, DOM, DMJ, FIAS_AOID, FIAS_HOUSEID, INDX, KOR, KV, NP, OKATO, SUBJ, UL, PDOM, PFIAS_AOID,
    PFIAS_HOUSEID, PINDX, PKOR, PKV, PNP, PRNNAME, PSUBJ, PUL, ENP, ERP, QOGRN, PRZ, DVIZ, METH, PETITION, NPOL, SPOL,
    OPDOC) VALUES
    (106, 999, 99999, 9, '1999-09-09', 'ПОЛНОВ', 'ПАВЕЛ', NULL, 1, '1981-02-03', 'RUS', '+79000000106',
     '12345678906', 0, '2015-05-06', '654321', '4516', '14', 'г. Москва', 'ОВД <Центр> & "Ко"', NULL, '5',
     '2016-07-08', 'ao-g', 'house-g', '101000', '2', '17', 'Москва', '45000000000', '45000', 'Тверская', '6', 'ao-p',
     'house-p', '102000', NULL, '18', 'Зеленоград', 'р-н П', '45001', 'Панфиловский', '7700000000000106', 'E106',
     '1027700000004', '004', '2012-03-04', 2, 'P1', '770106', 'S', 3);
INSERT INTO POLIS (ID, PID, Q, OKATO, POLTP, POLVID, DBEG, DEND, DSTOP, DSTOP_CS, ST) VALUES
    (1101, 101, 97003, '06000', 3, 3, '2015-01-01', NULL, '2030-01-01', NULL, NULL),
    (1102, 101, 97003, '06000', 1, 1, '2016-01-01', NULL, NULL, NULL, NULL),
    (1103, 102, 97003, '06000', 3, 3, '2013-01-01', NULL, '2030-01-01', NULL, NULL),
    (1104, 102, 97003, '06000', 4, 4, '2014-01-01', NULL, '2030-01-01', NULL, NULL),
    (1105, 103, 97003, '06000', 3, 3, '2011-01-01', NULL, NULL, NULL, NULL),
    (1106, 104, 97003, '06000', 2, 2, '2011-01-01', '2020-12-31', NULL, NULL, NULL),
    (1107, 105, 97003, '06000', 3, 3, '2011-01-01', NULL, NULL, NULL, NULL),
    (1108, 106, 97004, '06000', 3, 3, '2012-03-04', NULL, NULL, NULL, NULL),
    (1109, 107, 97003, '06000', 3, 3, '2011-01-01', NULL, NULL, NULL, NULL),
    (1110, 108, 97005, '06000', 3, 3, '2011-01-01', NULL, NULL, NULL, NULL),
    (1111, 109, 97005, '06000', 3, 3, '2011-01-01', NULL, NULL, NULL, NULL),
    (1112, 110, 97005, '06000', 3, 3, '2011-01-01', NULL, NULL, NULL, NULL),
    (1113, 111, 97006, '06000', 3, 3, '2011-01-01', NULL, NULL, NULL, NULL),
    (1114, 112, 97006, '06000', 3, 3, '2011-01-01', NULL, NULL, NULL, NULL);
)";

const QString kPerson106 =
    "        <PERSON CN=\"RUS\" DR=\"1981-02-03\" FAM=\"ПОЛНОВ\" IM=\"ПАВЕЛ\" OT=\"\" PHONE=\"+79000000106\" "
    "SS=\"12345678906\" UNEMPLOYED=\"0\" ID=\"106\" W=\"1\"/>\n"
    "        <DOC DOCDATE=\"2015-05-06\" DOCNUM=\"654321\" DOCSER=\"4516\" DOCTYPE=\"14\" MR=\"г. Москва\" "
    "NAME_VP=\"ОВД &lt;Центр&gt; &amp; &quot;Ко&quot;\"/>\n"
    "        <ADDRES_G BOMG=\"\" DOM=\"5\" DREG=\"2016-07-08\" FIAS_AOID=\"ao-g\" FIAS_HOUSEID=\"house-g\" "
    "INDX=\"101000\" KORP=\"2\" KV=\"17\" NPNAME=\"Москва\" OKATO=\"45000000000\" SUBJ=\"45000\" UL=\"Тверская\"/>\n"
    "        <ADDRESS_P DOM=\"6\" FIAS_AOID=\"ao-p\" FIAS_HOUSEID=\"house-p\" INDX=\"102000\" KORP=\"\" KV=\"18\" "
    "NPNAME=\"Зеленоград\" OKATO=\"06000\" RNNAME=\"р-н П\" SUBJ=\"45001\" UL=\"Панфиловский\"/>\n";
const QString kPolis106 = "            <POLIS DBEG=\"2012-03-04\" DEND=\"\" DSTOP=\"\" NPOLIS=\"770106\" SPOLIS=\"S\" "
                          "VPOLIS=\"3\"/>\n";

const QString kFull106 = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                         "<RECLIST FILENAME=\"K_97004_2024_6\" VERS=\"2.0\" SMOCOD=\"97004\" NRECORDS=\"1\">\n"
                         "    <REC ID=\"106\">\n"
                         + kPerson106
                         + "        <INSURANCE ENP=\"7700000000000106\" ERP=\"E106\" TER_ST=\"06000\">\n"
                         + kPolis106
                         + "        </INSURANCE>\n"
                           "    </REC>\n"
                           "</RECLIST>\n";

const QString kList106 =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<RECLIST FILENAME=\"K97004_004_6202415\" VERS=\"2.0\" SMOCOD=\"97004\" NRECORDS=\"1\" PRZCOD=\"004\">\n"
    "    <REC ID=\"106\" REASON=\"Смена &lt;СМО&gt;\">\n"
    + kPerson106
    + "        <VIZIT DVIZIT=\"2012-03-04\" METHOD=\"2\" PETITION=\"P1\" FPOLIS=\"3\"/>\n"
      "        <INSURANCE ENP=\"7700000000000106\" OGRNSMO=\"1027700000004\" TER_ST=\"06000\">\n"
    + kPolis106
    + "        </INSURANCE>\n"
      "    </REC>\n"
      "</RECLIST>\n";

// The same document without automatic formatting (the writer still ends
// it with a line feed).
QString unformatted(QString text)
{
    return text.remove(QRegularExpression(QStringLiteral("\n *"))) + QLatin1Char('\n');
}

QString readText(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QStringLiteral("<missing>");
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), qint64(bytes.size()));
}

// One K file read back: the root's attributes in their order and, per REC,
// its ID with the policy's DBEG and the REASON.
struct KDoc {
    QStringList rootAttributes; // "NAME=value" in file order
    QStringList records;        // "ID:DBEG" in file order
    QStringList persons;        // "ID:FAM:IM:OT" in file order
    QString reason;
    bool wellFormed = false;
};

KDoc readK(const QString& path)
{
    KDoc doc;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return doc;
    QXmlStreamReader xml(&f);
    QString id;
    while (!xml.atEnd()) {
        if (xml.readNext() != QXmlStreamReader::StartElement)
            continue;
        const QXmlStreamAttributes a = xml.attributes();
        if (xml.name() == QLatin1String("RECLIST")) {
            for (const QXmlStreamAttribute& at : a)
                doc.rootAttributes << at.name().toString() + "=" + at.value().toString();
        } else if (xml.name() == QLatin1String("REC")) {
            id = a.value("ID").toString();
            doc.reason = a.value("REASON").toString();
        } else if (xml.name() == QLatin1String("PERSON")) {
            doc.persons << QStringList{id, a.value("FAM").toString(), a.value("IM").toString(),
                                       a.value("OT").toString()}.join(':');
        } else if (xml.name() == QLatin1String("POLIS")) {
            doc.records << id + ":" + a.value("DBEG").toString();
        }
    }
    doc.wellFormed = !xml.hasError();
    return doc;
}

// Accepts `room` bytes, then fails every write.
} // namespace

class TestKFile : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void fullSelection();
    void fullExactFile_data();
    void fullExactFile();
    void fullNobodyFound();
    void fullFailures_data();
    void fullFailures();
    void refusals_data();
    void refusals();
    void fullStops();
    void fullWriteFails();

    void listSelection();
    void listExactFile_data();
    void listExactFile();
    void listNobodyFound();
    void listRepeatsAndPadding();
    void listStatementFails();
    void listFileCannotBeCreated();
    void listStops();
    void listAssemblyFails();
    void listFileNamesClash();
    void controlCharacters();
    void dateValues_data();
    void dateValues();

    void consoleJob();
    void consoleDateRefused_data();
    void consoleDateRefused();
    void consoleExportFails();

private:
    void exportFull(const QString& insurer, bool formatting = true);
    void exportList(const QByteArray& list, const QString& insurer, bool formatting = true);
    QStringList kFiles() const;

    QStringList log;
    QTemporaryDir dir;
    std::unique_ptr<MainWindow> window;
    MainWindowProbe probe{nullptr};
};

void TestKFile::initTestCase()
{
    QVERIFY(TestWindow::enter(dir, QDateTime(kToday, QTime(10, 0)), &log));
    SqlSubstitute::install();
    window = std::make_unique<MainWindow>();
    probe.w = window.get();
}

void TestKFile::init()
{
    const QString srz = dir.filePath(QStringLiteral("srz-%1.sqlite").arg(QTest::currentTestFunction()));
    QString error;
    QVERIFY2(TestWindow::useSampleRegister(srz, &error), qPrintable(error));
    QVERIFY2(SampleRegister::runScript(srz, kScript, kToday, &error), qPrintable(error));
    probe.disconnectRegister();
    probe.connectRegister();
    QVERIFY(probe.db().isOpen());
    for (const QString& name : kFiles())
        QVERIFY(QDir(dir.path()).remove(name) || QDir(dir.filePath(name)).removeRecursively());
    SqlSubstitute::clearFailures();
    SqlSubstitute::clearStatements();
    probe.setClosing(false);
    probe.setMessage(QString());
    probe.widget<QDateEdit>("de_K")->setDate(kToday);
    probe.widget<QLineEdit>("le_KReason")->setText(QStringLiteral("Смена <СМО>"));
    log.clear();
}

void TestKFile::cleanupTestCase()
{
    window.reset();
    TestWindow::leave();
}

QStringList TestKFile::kFiles() const
{
    return QDir(dir.path()).entryList({QStringLiteral("K*.xml")}, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot,
                                      QDir::Name);
}

void TestKFile::exportFull(const QString& insurer, bool formatting)
{
    probe.widget<QLineEdit>("le_smoK")->setText(insurer);
    probe.widget<QCheckBox>("cb_KFormatting")->setChecked(formatting);
    probe.click("pb_ExportK");
}

void TestKFile::exportList(const QByteArray& list, const QString& insurer, bool formatting)
{
    const QString path = dir.filePath(QStringLiteral("list.txt"));
    writeFile(path, list);
    probe.setListFile(path);
    probe.widget<QLineEdit>("le_smoKL")->setText(insurer);
    probe.widget<QCheckBox>("cb_KLFormatting")->setChecked(formatting);
    probe.click("pb_ExportKL");
}

// One REC per person: the policy with the latest stop date (none is the
// latest), then the highest type; a type 2 certificate after its end date
// and a death on the export date still qualify; the count fills NRECORDS.
// The day log shows both statements with their values in place.
void TestKFile::fullSelection()
{
    exportFull(QStringLiteral("97003"));
    QCOMPARE(kFiles(), QStringList{"K_97003_2024_6.xml"});
    const KDoc doc = readK(dir.filePath("K_97003_2024_6.xml"));
    QVERIFY(doc.wellFormed);
    QCOMPARE(doc.rootAttributes,
             (QStringList{"FILENAME=K_97003_2024_6", "VERS=2.0", "SMOCOD=97003", "NRECORDS=5"}));
    QStringList records = doc.records;
    records.sort();
    QCOMPARE(records, (QStringList{"101:2016-01-01", "102:2014-01-01", "103:2011-01-01", "104:2011-01-01",
                                   "107:2011-01-01"}));

    QCOMPARE(log.first(), QStringLiteral("::exportK(void)"));
    QCOMPARE(log.size(), 4);
    const QString columns = "polis.[PID] ,polis.[Q] , polis.OKATO as TER_ST,polis.OKATO as POKATO ,polis.poltp,"
                            "polis.polvid ,people.[FAM] ,people.[IM] ,";
    const QString tail = ", row_number () over ( partition by polis.pid order by isnull(polis.dstop,'21000101') "
                         "desc , polis.poltp desc) r FROM [SRZ].[dbo].[POLIS],srz.dbo.people  where "
                         "polis.pid=srz.dbo.people.id and (isnull(polis.dstop,'21000101')>= '15.06.2024') and "
                         "(isnull(people.ds,'21000101')>= '15.06.2024')  and (left(polis.okato,2) = 06)and "
                         "(polis.poltp in (2) or isnull(polis.dend, '21000101') >= '15.06.2024') and "
                         "polis.dbeg <= '15.06.2024'and polis.Q='97003') t where r = 1";
    QVERIFY2(log[1].startsWith("select count(*) as count from(SELECT " + columns), qPrintable(log[1]));
    QVERIFY2(log[1].endsWith("people.[OIP] ,people.[DOC_OKSM]" + tail + "  "), qPrintable(log[1]));
    QVERIFY2(log[2].startsWith("select * from(SELECT " + columns), qPrintable(log[2]));
    QVERIFY2(log[2].endsWith("people.[DOC_OKSM]" + tail + " "), qPrintable(log[2]));
    QCOMPARE(log[3], QStringLiteral("Query count:5"));

    // The values went bound, the dates as dates.
    const QList<SqlSubstitute::Statement> sent = SqlSubstitute::statements();
    QCOMPARE(sent.size(), 2);
    QCOMPARE(sent[1].values,
             (QVariantList{QVariant(kToday), QVariant(kToday), QVariant(kToday), QVariant(kToday), "97003"}));
    QVERIFY(!sent[1].text.contains("97003"));
    QCOMPARE(probe.state(), QStringLiteral("IDLE"));
}

void TestKFile::fullExactFile_data()
{
    QTest::addColumn<bool>("formatting");
    QTest::newRow("formatted") << true;
    QTest::newRow("unformatted") << false;
}

// Every attribute in its order, empty ones written too, text escaped; the
// person's own ID in PERSON ID.
void TestKFile::fullExactFile()
{
    QFETCH(bool, formatting);
    exportFull(QStringLiteral("97004"), formatting);
    QCOMPARE(readText(dir.filePath("K_97004_2024_6.xml")), formatting ? kFull106 : unformatted(kFull106));
}

void TestKFile::fullNobodyFound()
{
    exportFull(QStringLiteral("97009"));
    QCOMPARE(readText(dir.filePath("K_97009_2024_6.xml")),
             QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                            "<RECLIST FILENAME=\"K_97009_2024_6\" VERS=\"2.0\" SMOCOD=\"97009\" NRECORDS=\"0\"/>\n"));
    QCOMPARE(probe.state(), QStringLiteral("IDLE"));
}

void TestKFile::fullFailures_data()
{
    QTest::addColumn<QString>("failing");    // statement pattern to fail, empty: none
    QTest::addColumn<bool>("folderInTheWay"); // a folder bears the file's name
    QTest::addColumn<QString>("message");

    QTest::newRow("count fails") << "count\\(\\*\\) as count" << false
                                 << "K-file query failed \n Simulated failure of the statement.";
    QTest::newRow("select fails") << "^select \\* from\\(SELECT" << false
                                  << "K-file query failed \n Simulated failure of the statement.";
    QTest::newRow("file cannot be created") << QString() << true << "Cannot write file K_97003_2024_6.xml: ";
}

// A failed statement or a file that cannot be created: said in the log and
// the message box, no file written, an earlier one kept, idle again.
void TestKFile::fullFailures()
{
    QFETCH(QString, failing);
    QFETCH(bool, folderInTheWay);
    QFETCH(QString, message);
    const QString target = dir.filePath("K_97003_2024_6.xml");
    if (folderInTheWay)
        QVERIFY(QDir(dir.path()).mkdir("K_97003_2024_6.xml"));
    else
        writeFile(target, "earlier");
    if (!failing.isEmpty())
        SqlSubstitute::failStatements(failing);

    exportFull(QStringLiteral("97003"));
    QVERIFY2(probe.message().startsWith(message), qPrintable(probe.message()));
    if (folderInTheWay) {
        QVERIFY(QFileInfo(target).isDir());
        QVERIFY2(log.last().startsWith("Cannot write file K_97003_2024_6.xml: "), qPrintable(log.last()));
    } else {
        QCOMPARE(readText(target), QStringLiteral("earlier"));
        QVERIFY2(log.last().startsWith("Simulated failure of the statement."), qPrintable(log.last()));
        QVERIFY(log.filter("Query count:").isEmpty());
    }
    QCOMPARE(kFiles(), QStringList{"K_97003_2024_6.xml"});
    QCOMPARE(probe.state(), QStringLiteral("IDLE"));
    QVERIFY(probe.widget<QPushButton>("pb_ExportK")->isEnabled());
}

void TestKFile::refusals_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("insurer");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<bool>("listChosen");
    QTest::addColumn<QString>("message");

    QTest::newRow("full, not connected") << "pb_ExportK" << "97001" << false << true
                                         << "SMEV DB is not connected \n nothing to do";
    QTest::newRow("full, four digits") << "pb_ExportK" << "9700" << true << true << "Insurer code must be 5 digits";
    QTest::newRow("full, a quote") << "pb_ExportK" << "9700'" << true << true << "Insurer code must be 5 digits";
    QTest::newRow("full, six digits") << "pb_ExportK" << "970011" << true << true
                                      << "Insurer code must be 5 digits";
    QTest::newRow("list, not connected") << "pb_ExportKL" << "97001" << false << true
                                         << "SMEV DB is not connected \n Nothing to do";
    QTest::newRow("list, no list") << "pb_ExportKL" << "97001" << true << false << "No file";
    QTest::newRow("list, empty code") << "pb_ExportKL" << "" << true << true << "Insurer code must be 5 digits";
}

// Refused before anything runs: no statement, no file, not busy.
void TestKFile::refusals()
{
    QFETCH(QString, button);
    QFETCH(QString, insurer);
    QFETCH(bool, connected);
    QFETCH(bool, listChosen);
    QFETCH(QString, message);
    if (!connected)
        probe.disconnectRegister();
    const QString list = dir.filePath("list.txt");
    writeFile(list, "7700000000000101\r\n");
    probe.setListFile(listChosen ? list : QString());
    probe.widget<QLineEdit>("le_smoK")->setText(insurer);
    probe.widget<QLineEdit>("le_smoKL")->setText(insurer);
    probe.click(qPrintable(button));
    QCOMPARE(probe.message(), message);
    QVERIFY(SqlSubstitute::statements().isEmpty());
    QVERIFY(kFiles().isEmpty());
    QCOMPARE(probe.state(), QStringLiteral("IDLE"));
    if (button == "pb_ExportKL")
        QCOMPARE(probe.widget<QLineEdit>("le_KLFile")->text(), listChosen ? list : QString());
}

// Stopped between records (the window closing): no file, the earlier one
// kept; the window leaves busy mode.
void TestKFile::fullStops()
{
    const QString target = dir.filePath("K_97003_2024_6.xml");
    writeFile(target, "earlier");

    KFile::FullInput input;
    input.db = probe.db();
    input.date = kToday;
    input.insurer = "97003";
    int ticks = 0;
    QList<int> progress;
    KFile::Hooks hooks;
    hooks.intervalMs = 0;
    hooks.progress = [&progress](int n) { progress << n; };
    hooks.stopRequested = [&ticks] { return ++ticks == 3; };
    const KFile::Outcome outcome = KFile::exportFull(input, hooks);
    QCOMPARE(outcome.status, KFile::Outcome::Stopped);
    QCOMPARE(progress, (QList<int>{0, 1, 2}));
    QCOMPARE(readText(target), QStringLiteral("earlier"));
    QCOMPARE(kFiles(), QStringList{"K_97003_2024_6.xml"});

    probe.setClosing(true);
    exportFull(QStringLiteral("97003"));
    QCOMPARE(readText(target), QStringLiteral("earlier"));
    QCOMPARE(log.last(), QStringLiteral("K-file export stopped: no file written"));
    QCOMPARE(probe.state(), QStringLiteral("IDLE"));
}

// A device that fails part-way: the writer says so.
void TestKFile::fullWriteFails()
{
    for (qint64 room : {qint64(0), qint64(100), qint64(1500)}) {
        SqlRun rows(probe.db(), KFile::fullSelect(kToday, "97003"));
        QVERIFY(rows.ok());
        RefusingDevice device(room, QStringLiteral("disk full"));
        KFile::Header header;
        header.fileName = "K_97003_2024_6";
        header.insurer = "97003";
        header.records = 5;
        const KFile::Outcome outcome = KFile::writeFull(device, rows, header, true, KFile::Hooks());
        QCOMPARE(outcome.status, KFile::Outcome::Failed);
        QCOMPARE(outcome.text, QStringLiteral("Cannot write file K_97003_2024_6.xml: disk full"));
    }
}

// A file per registration point with its own PRZCOD and true NRECORDS;
// every qualifying policy is a record; the list's line count (its ENPs)
// goes to the log; a "/" in the PRZ does not name a folder.
void TestKFile::listSelection()
{
    exportList("7700000000000101\r\n"
               "\r\n"
               "7700000000000102\r\n"
               "7700000000000103\n"
               "7700000000000104\r\n"
               "7700000000000105\r\n"
               "7799999999999999\r\n"
               "7700000000000107",
               QStringLiteral("97003"));
    QCOMPARE(kFiles(), (QStringList{"K97003_001_6202415.xml", "K97003_002_6202415.xml", "K97003_7_7_6202415.xml",
                                    "K97003__6202415.xml"}));

    const KDoc przEmpty = readK(dir.filePath("K97003__6202415.xml"));
    QCOMPARE(przEmpty.rootAttributes, (QStringList{"FILENAME=K97003__6202415", "VERS=2.0", "SMOCOD=97003",
                                                   "NRECORDS=1", "PRZCOD="}));
    QCOMPARE(przEmpty.records, QStringList{"104:2011-01-01"});
    QCOMPARE(przEmpty.reason, QStringLiteral("Смена <СМО>"));

    const KDoc prz1 = readK(dir.filePath("K97003_001_6202415.xml"));
    QVERIFY(prz1.rootAttributes.contains("NRECORDS=3"));
    QVERIFY(prz1.rootAttributes.contains("PRZCOD=001"));
    QStringList records = prz1.records;
    records.sort();
    QCOMPARE(records, (QStringList{"101:2015-01-01", "101:2016-01-01", "103:2011-01-01"}));

    const KDoc prz2 = readK(dir.filePath("K97003_002_6202415.xml"));
    QVERIFY(prz2.rootAttributes.contains("NRECORDS=2"));
    records = prz2.records;
    records.sort();
    QCOMPARE(records, (QStringList{"102:2013-01-01", "102:2014-01-01"}));

    const KDoc slash = readK(dir.filePath("K97003_7_7_6202415.xml"));
    QVERIFY(slash.rootAttributes.contains("PRZCOD=7/7"));
    QCOMPARE(slash.records, QStringList{"107:2011-01-01"});

    // One statement per ENP, none for the empty line.
    QCOMPARE(log.first(), QStringLiteral("::exportKL(void)"));
    QCOMPARE(log[1], QStringLiteral("Query count:7"));
    const QStringList statements = log.filter(QRegularExpression("^SELECT distinct"));
    QCOMPARE(statements.size(), 7);
    QVERIFY2(statements[0].endsWith("and polis.dbeg<=convert(datetime,'15.06.2024') and polis.Q='97003' and "
                                    "people.enp='7700000000000101' "),
             qPrintable(statements[0]));
    QVERIFY(statements[6].contains("people.enp='7700000000000107' "));
    QCOMPARE(SqlSubstitute::statements().size(), 7);
    QCOMPARE(SqlSubstitute::statements()[2].values.last(), QVariant("7700000000000103"));
    QCOMPARE(probe.state(), QStringLiteral("IDLE"));
}

void TestKFile::listExactFile_data()
{
    QTest::addColumn<bool>("formatting");
    QTest::newRow("formatted") << true;
    QTest::newRow("unformatted") << false;
}

// The root's attributes in their order with the true count, REASON, VIZIT,
// OGRNSMO; the policy's PID, DBEG and POLVID rather than the person row's;
// the formatting asked for.
void TestKFile::listExactFile()
{
    QFETCH(bool, formatting);
    exportList("7700000000000106\r\n", QStringLiteral("97004"), formatting);
    QCOMPARE(readText(dir.filePath("K97004_004_6202415.xml")), formatting ? kList106 : unformatted(kList106));
}

// Nobody found: no file, and the end says how many list values found nobody
// and names them in the log.
void TestKFile::listNobodyFound()
{
    exportList("7700000000000105\r\n7799999999999999\r\n", QStringLiteral("97003"));
    QVERIFY(kFiles().isEmpty());
    QCOMPARE(log.filter(QRegularExpression("^SELECT distinct")).size(), 2);
    QCOMPARE(probe.state(), QStringLiteral("IDLE"));
    QCOMPARE(probe.message(), QStringLiteral("2 list values found nobody (see the log)"));
    QCOMPARE(log.filter("nobody found"), (QStringList{"K-file export by list: nobody found for 7700000000000105",
                                                      "K-file export by list: nobody found for 7799999999999999"}));
    QCOMPARE(log.last(), probe.message());

    // Everybody found: no message.
    probe.setMessage(QString());
    exportList("7700000000000101\r\n", QStringLiteral("97003"));
    QCOMPARE(kFiles(), QStringList{"K97003_001_6202415.xml"});
    QVERIFY(probe.message().isEmpty());
    QCOMPARE(log.filter("nobody found").size(), 2);
}

// Blanks and tabs around a list value are dropped; a person and policy that
// the list names twice is written once, and NRECORDS counts what is written.
void TestKFile::listRepeatsAndPadding()
{
    exportList("7700000000000101\r\n"
               " 7700000000000101\t\r\n"
               "\t7700000000000102 \r\n"
               "7700000000000102\n"
               " 7799999999999999\r\n",
               QStringLiteral("97003"));
    QCOMPARE(kFiles(), (QStringList{"K97003_001_6202415.xml", "K97003_002_6202415.xml"}));
    const KDoc prz1 = readK(dir.filePath("K97003_001_6202415.xml"));
    QVERIFY(prz1.rootAttributes.contains("NRECORDS=2"));
    QStringList records = prz1.records;
    records.sort();
    QCOMPARE(records, (QStringList{"101:2015-01-01", "101:2016-01-01"}));
    const KDoc prz2 = readK(dir.filePath("K97003_002_6202415.xml"));
    QVERIFY(prz2.rootAttributes.contains("NRECORDS=2"));
    records = prz2.records;
    records.sort();
    QCOMPARE(records, (QStringList{"102:2013-01-01", "102:2014-01-01"}));

    QStringList sent;
    for (const SqlSubstitute::Statement& st : SqlSubstitute::statements())
        sent << st.values.last().toString();
    QCOMPARE(sent, (QStringList{"7700000000000101", "7700000000000101", "7700000000000102", "7700000000000102",
                                "7799999999999999"}));
    QCOMPARE(probe.message(), QStringLiteral("1 list value found nobody (see the log)"));
}

// A statement that fails after records were found: no file at all, the
// earlier one kept, the database's text said.
void TestKFile::listStatementFails()
{
    writeFile(dir.filePath("K97003_001_6202415.xml"), "earlier");
    KFile::ListInput input;
    input.db = probe.db();
    input.date = kToday;
    input.insurer = "97003";
    input.enps = {"7700000000000101", "7700000000000102", "7700000000000104"};
    KFile::Hooks hooks;
    hooks.intervalMs = 0;
    hooks.progress = [](int line) {
        if (line == 1)
            SqlSubstitute::failStatements("^SELECT distinct", 1, "Connection lost.");
    };
    const KFile::Outcome outcome = KFile::exportByList(input, hooks);
    QCOMPARE(outcome.status, KFile::Outcome::Failed);
    QVERIFY2(outcome.text.startsWith("K-file query failed \n Connection lost."), qPrintable(outcome.text));
    QVERIFY(outcome.text.endsWith(" \n no K file written"));
    QVERIFY2(log.last().startsWith("Connection lost."), qPrintable(log.last()));
    QCOMPARE(kFiles(), QStringList{"K97003_001_6202415.xml"});
    QCOMPARE(readText(dir.filePath("K97003_001_6202415.xml")), QStringLiteral("earlier"));

    // Through the window: the message, and idle again.
    SqlSubstitute::failStatements("^SELECT distinct", 1, "Connection lost.");
    exportList("7700000000000101\r\n", QStringLiteral("97003"));
    QCOMPARE(probe.message(), outcome.text);
    QCOMPARE(readText(dir.filePath("K97003_001_6202415.xml")), QStringLiteral("earlier"));
    QCOMPARE(probe.state(), QStringLiteral("IDLE"));
}

// The second PRZ's file cannot be created: the first is not written either,
// and the message names the one that failed.
void TestKFile::listFileCannotBeCreated()
{
    writeFile(dir.filePath("K97003_001_6202415.xml"), "earlier");
    QVERIFY(QDir(dir.path()).mkdir("K97003_002_6202415.xml"));
    exportList("7700000000000101\r\n7700000000000102\r\n7700000000000103\r\n", QStringLiteral("97003"));
    QVERIFY2(probe.message().startsWith("Cannot write file K97003_002_6202415.xml: "), qPrintable(probe.message()));
    QCOMPARE(log.last(), probe.message());
    QCOMPARE(readText(dir.filePath("K97003_001_6202415.xml")), QStringLiteral("earlier"));
    QCOMPARE(kFiles(), (QStringList{"K97003_001_6202415.xml", "K97003_002_6202415.xml"}));
    QCOMPARE(log.filter(QRegularExpression("^SELECT distinct")).size(), 2);
    QCOMPARE(probe.state(), QStringLiteral("IDLE"));
}

// Stopped part-way: none of the files is written.
void TestKFile::listStops()
{
    KFile::ListInput input;
    input.db = probe.db();
    input.date = kToday;
    input.insurer = "97003";
    input.enps = {"7700000000000101", "7700000000000102", "7700000000000104"};
    int ticks = 0;
    KFile::Hooks hooks;
    hooks.intervalMs = 0;
    hooks.stopRequested = [&ticks] { return ++ticks == 5; };
    QCOMPARE(KFile::exportByList(input, hooks).status, KFile::Outcome::Stopped);
    QVERIFY(kFiles().isEmpty());

    probe.setClosing(true);
    exportList("7700000000000101\r\n", QStringLiteral("97003"));
    QVERIFY(kFiles().isEmpty());
    QCOMPARE(probe.state(), QStringLiteral("IDLE"));
}

// Putting a file together on a device that fails part-way, or from a body
// that is not the writer's: false.
void TestKFile::listAssemblyFails()
{
    QByteArray bodyBytes = "<RECLIST><REC ID=\"1\"/></RECLIST>";
    KFile::Header header;
    header.fileName = "K97003_001_6202415";
    header.insurer = "97003";
    header.records = 1;
    header.prz = "001";
    const QByteArray whole = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><RECLIST FILENAME=\"K97003_001_6202415\" "
                             "VERS=\"2.0\" SMOCOD=\"97003\" NRECORDS=\"1\" PRZCOD=\"001\"><REC ID=\"1\"/></RECLIST>";
    QBuffer body(&bodyBytes);
    body.open(QIODevice::ReadOnly);
    RefusingDevice device(1 << 20, QStringLiteral("disk full"));
    QVERIFY(KFile::assembleListFile(device, header, false, body));
    QCOMPARE(device.written, whole);
    for (qint64 room : {qint64(0), qint64(60), qint64(whole.size() - 1)}) {
        QBuffer again(&bodyBytes);
        again.open(QIODevice::ReadOnly);
        RefusingDevice small(room, QStringLiteral("disk full"));
        QVERIFY(!KFile::assembleListFile(small, header, false, again));
    }
    QByteArray foreign = "<OTHER/>";
    QBuffer wrong(&foreign);
    wrong.open(QIODevice::ReadOnly);
    RefusingDevice unused(1 << 20, QStringLiteral("disk full"));
    QVERIFY(!KFile::assembleListFile(unused, header, false, wrong));
}

// Two registration points whose names give the same file: neither is
// written (the second would replace the first), and the message says why.
void TestKFile::listFileNamesClash()
{
    exportList("7700000000000109\r\n7700000000000110\r\n", QStringLiteral("97005"));
    QCOMPARE(probe.message(), QStringLiteral("Cannot write file K97005_8_8_6202415.xml: registration points \"8/8\" "
                                             "and \"8_8\" give the same file name"));
    QCOMPARE(log.last(), probe.message());
    QVERIFY(kFiles().isEmpty());
    QCOMPARE(probe.state(), QStringLiteral("IDLE"));

    // Names that differ in letter case only are one file on a share that
    // ignores it.
    exportList("7700000000000111\r\n7700000000000112\r\n", QStringLiteral("97006"));
    QCOMPARE(probe.message(), QStringLiteral("Cannot write file K97006_9A_6202415.xml: registration points \"9a\" "
                                             "and \"9A\" give the same file name"));
    QVERIFY(kFiles().isEmpty());
}

// Characters XML cannot carry in register values (a surname, a PRZ) are
// left out: both kinds of file still parse and keep the rest of the record.
void TestKFile::controlCharacters()
{
    exportFull(QStringLiteral("97005"));
    const KDoc full = readK(dir.filePath("K_97005_2024_6.xml"));
    QVERIFY(full.wellFormed);
    QVERIFY2(full.persons.contains("108:КОНТРОЛЕВ:КИРИЛЛ:КИРИЛЛОВИЧ"), qPrintable(full.persons.join(' ')));
    QVERIFY(full.records.contains("108:2011-01-01"));

    exportList("7700000000000108\r\n", QStringLiteral("97005"));
    const QString name = QStringLiteral("K97005_0\x1f" "8_6202415.xml");
    const KDoc list = readK(dir.filePath(name));
    QVERIFY(list.wellFormed);
    QCOMPARE(list.rootAttributes, (QStringList{"FILENAME=K97005_08_6202415", "VERS=2.0", "SMOCOD=97005",
                                               "NRECORDS=1", "PRZCOD=08"}));
    QCOMPARE(list.persons, QStringList{"108:КОНТРОЛЕВ:КИРИЛЛ:КИРИЛЛОВИЧ"});
    QCOMPARE(list.records, QStringList{"108:2011-01-01"});
    QCOMPARE(list.reason, QStringLiteral("Смена <СМО>"));
}

void TestKFile::dateValues_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("null") << QVariant(QVariant::String) << "";
    QTest::newRow("ISO text") << QVariant("2024-02-29") << "2024-02-29";
    QTest::newRow("ISO with a time") << QVariant("2024-02-29 00:00:00.000") << "2024-02-29";
    QTest::newRow("no such day") << QVariant("2023-02-29") << "";
    QTest::newRow("day first") << QVariant("15.06.2024") << "2024-06-15";
    QTest::newRow("not a date") << QVariant("2024-06-1x") << "";
    QTest::newRow("a date") << QVariant(QDate(2024, 6, 15)) << "2024-06-15";
    QTest::newRow("a date and time") << QVariant(QDateTime(QDate(2024, 6, 15), QTime(23, 59))) << "2024-06-15";
}

// Date columns as the server's driver may hand them over.
void TestKFile::dateValues()
{
    QFETCH(QVariant, value);
    QFETCH(QString, text);
    QCOMPARE(KFile::dateValue(value), text);
}

namespace {

// The sandbox program in a folder of its own: config.ini beside it (with
// the register's server, or without it, so that the register is not
// connected), the sample register, and the day log of the last run.
struct ConsoleRun {
    QTemporaryDir dir;
    QString program;

    bool setUp(bool connect = true)
    {
        const QString sandbox = QStringLiteral(REGTOOLS_BUILD_DIR "/regtools-sandbox");
        if (!QFileInfo::exists(sandbox) || !dir.isValid() || !QDir(dir.path()).mkpath("bin"))
            return false;
        program = dir.filePath("bin/regtools-sandbox");
        if (!QFile::copy(sandbox, program))
            return false;
        QFile config(dir.filePath("bin/config.ini"));
        const QByteArray server = connect ? "ServerSMEV=srz-server\n" : "";
        if (!config.open(QIODevice::WriteOnly)
            || !config.write("[%General]\n" + server + "User=clerk\npwd="
                             + TestWindow::savedPassword("clerk", "secret").toLatin1() + "\n"))
            return false;
        config.close();
        return SampleRegister::createRegister(dir.filePath("srz.sqlite"), kToday);
    }

    int start(const QStringList& args)
    {
        QProcess p;
        p.setProcessEnvironment(sandboxEnvironment(dir.path(), kToday, dir.filePath("srz.sqlite")));
        p.setWorkingDirectory(dir.path());
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.start(program, args);
        if (!p.waitForFinished(60000)) {
            p.kill();
            p.waitForFinished();
            return -1;
        }
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }

    QString dayLog() const { return readText(dir.filePath("L_2024_06_15.log")); }
    QStringList kFiles() const { return QDir(dir.path()).entryList({"K*.xml"}); }
};

} // namespace

// "-K full -D date" on the program itself: the full export for the default
// insurer on that date, exit code 1; without a date, 3 and no file.
void TestKFile::consoleJob()
{
    ConsoleRun run;
    QVERIFY2(run.setUp(), "build regtools-sandbox first");

    QCOMPARE(run.start({"-K", "full"}), 3);
    QCOMPARE(run.kFiles(), QStringList());
    QCOMPARE(run.start({"-K", "full", "-D", "2024-01-01"}), 1);
    const KDoc doc = readK(run.dir.filePath("K_97001_2024_1.xml"));
    QCOMPARE(doc.rootAttributes,
             (QStringList{"FILENAME=K_97001_2024_1", "VERS=2.0", "SMOCOD=97001", "NRECORDS=5"}));
    QCOMPARE(doc.records.size(), 5);
    const QString dayLog = run.dayLog();
    QVERIFY2(dayLog.contains("Exporting full K file...\n::exportK(void)\n"), qPrintable(dayLog));
    QVERIFY(dayLog.contains("'01.01.2024'"));
    QVERIFY(dayLog.endsWith("Query count:5\n"));
}

void TestKFile::consoleDateRefused_data()
{
    QTest::addColumn<QString>("date");
    QTest::addColumn<QString>("why");
    const QString form = "not in the form YYYY-MM-DD";
    QTest::newRow("no such day") << "2024-02-30" << "no such day";
    QTest::newRow("29 February of a common year") << "2023-02-29" << "no such day";
    QTest::newRow("month 13") << "2024-13-01" << "no such day";
    QTest::newRow("year 0") << "0000-01-01" << "no such day";
    QTest::newRow("day first") << "15.06.2024" << form;
    QTest::newRow("no leading zeros") << "2024-6-1" << form;
    QTest::newRow("a blank before") << " 2024-06-01" << form;
    QTest::newRow("a time after") << "2024-06-01T00:00" << form;
    QTest::newRow("a sign") << "+024-06-01" << form;
    QTest::newRow("not a date") << "today" << form;
    // A real day that the K-file date field cannot hold (it would keep
    // today's date).
    QTest::newRow("year 50") << "0050-01-01" << "outside the dates the K-file date field takes";
}

// A "-D" that is not a real day in the form yyyy-MM-dd is refused like a
// missing one: exit code 3, a day-log line with the value and why, and no
// file (it used to export for today, replacing this month's file).
void TestKFile::consoleDateRefused()
{
    QFETCH(QString, date);
    QFETCH(QString, why);
    static ConsoleRun run; // one sandbox for the rows
    static const bool ready = run.setUp();
    QVERIFY2(ready, "build regtools-sandbox first");

    QCOMPARE(run.start({"-K", "full", "-D", date}), 3);
    QCOMPARE(run.kFiles(), QStringList());
    const QString expected = QStringLiteral("\nExporting full K file...\nThe date \"%1\" (-D) is refused: %2.\n")
                                 .arg(date, why);
    QVERIFY2(run.dayLog().endsWith(expected), qPrintable(run.dayLog()));
}

// Every failure of the console's full export ends with exit code 2, its
// reason in the day log and no file; a success keeps 1.
void TestKFile::consoleExportFails()
{
    {
        // The register not connected (no server in config.ini).
        ConsoleRun run;
        QVERIFY2(run.setUp(false), "build regtools-sandbox first");
        QCOMPARE(run.start({"-K", "full", "-D", "2024-01-01"}), 2);
        QCOMPARE(run.kFiles(), QStringList());
        QVERIFY2(run.dayLog().endsWith("Exporting full K file...\n::exportK(void)\nSMEV DB is not connected \n"
                                       " nothing to do\nFull K export failed: no K file written.\n"),
                 qPrintable(run.dayLog()));
    }

    ConsoleRun run;
    QVERIFY2(run.setUp(), "build regtools-sandbox first");
    // The output cannot be written: a folder stands in its place.
    QVERIFY(QDir(run.dir.path()).mkdir("K_97001_2024_1.xml"));
    QCOMPARE(run.start({"-K", "full", "-D", "2024-01-01"}), 2);
    QVERIFY(QFileInfo(run.dir.filePath("K_97001_2024_1.xml")).isDir());
    QVERIFY2(run.dayLog().contains(QRegularExpression("\nCannot write file K_97001_2024_1.xml: [^\n]+\n"
                                                      "Full K export failed: no K file written.\n$")),
             qPrintable(run.dayLog()));
    QVERIFY(QDir(run.dir.path()).rmdir("K_97001_2024_1.xml"));

    // A statement that fails: the register has no policy table.
    QString error;
    QVERIFY2(SampleRegister::runScript(run.dir.filePath("srz.sqlite"), "DROP TABLE POLIS;", kToday, &error),
             qPrintable(error));
    QCOMPARE(run.start({"-K", "full", "-D", "2024-01-01"}), 2);
    QCOMPARE(run.kFiles(), QStringList());
    // The count statement, then the database's text, then the outcome.
    QVERIFY2(run.dayLog().endsWith("where r = 1  \nInvalid object name 'POLIS'. QODBC3: Unable to execute statement\n"
                                   "Full K export failed: no K file written.\n"),
             qPrintable(run.dayLog()));
}

QTEST_MAIN(TestKFile)
#include "tst_kfile.moc"
