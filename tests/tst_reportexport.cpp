// The report table written to CSV (UTF-8 and Windows-1251, titles, hidden
// rows, quoting, a device that fails) and composed as HTML for printing,
// printed to a PDF file and read back with pdftotext; and the two buttons.
#include "app/mainwindow.h"
#include "support/testfiles.h"
#include "support/refusingdevice.h"
#include "support/testwindow.h"
#include "tools/reportexport.h"
#include "tools/reportmodel.h"

#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QPrintDialog>
#include <QPrinter>
#include <QProcess>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QTimer>
#include <QtTest>

#include <memory>

// Reaches MainWindow's messageBox and printReportOn directly and finds its child widgets by object
// name; w stays null until initTestCase sets it, so no member may be used before then.
struct MainWindowProbe {
    MainWindow* w;
    template <class T>
    T* widget(const char* name) const { return TestWindow::child<T>(w, name); }
    QString message() const { return w->messageBox.text(); }
    void setMessage(const QString& text) { w->messageBox.setText(text); }
    // Prints onto a printer the caller has already set up, without the dialog that the
    // pb_PrintReport button shows in printCancelled.
    void printOn(QPrinter& printer) { w->printReportOn(printer); }
    QTableView* view() const { return widget<QTableView>("ReportsView"); }
    // Shows a table as a finished report would.
    ReportRowFilter* show(ReportTable table)
    {
        // The filter is parented to the window and owns the model, so every table shown stays
        // alive until the window is destroyed, and earlier filters are not deleted when a new one
        // replaces them.
        auto* rows = new ReportRowFilter(w);
        auto* model = new ReportModel(std::move(table), rows);
        rows->setSourceModel(model);
        // The view gets the filter, not the model, so rows hidden in the filter are also left out
        // of the export and the printout.
        widget<QTableView>("ReportsView")->setModel(rows);
        return rows;
    }
};

namespace {

// Cells are stored flat in row order, and only titles gives the column count, so each inner list
// must hold titles.size() values; for example, titles {x, y} and rows {{a, b}, {c, d}} give the
// cells a, b, c, d.
ReportTable table(const QStringList& titles, const QList<QVariantList>& rows)
{
    ReportTable t;
    t.titles = titles;
    for (const QVariantList& r : rows)
        for (const QVariant& v : r)
            t.cells.append(v);
    return t;
}

// Writes into an in-memory buffer; a failed write returns the marker "<failed>", so a QCOMPARE
// shows the failure instead of partial bytes.
QByteArray csv(const QAbstractItemModel& rows, bool titles, bool ansi)
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    ReportExport::Options o;
    o.titles = titles;
    o.ansi = ansi;
    if (!ReportExport::writeCsv(buffer, rows, o))
        return "<failed>";
    return buffer.data();
}

// Windows-1251 bytes of the text, to compare with output written with the ansi option; any
// character outside that code page is written as '?' in the expected text.
QByteArray cp1251(const QString& text) { return QTextCodec::codecForName("Windows-1251")->fromUnicode(text); }

// The text of a PDF file, as pdftotext reads it.
QString pdfText(const QString& pdf)
{
    QProcess p;
    // -layout keeps each table row on one line, and "-" sends the text to standard output.
    p.start(QStringLiteral("pdftotext"), {QStringLiteral("-layout"), pdf, QStringLiteral("-")});
    // A missing pdftotext or a nonzero exit gives a marker holding its stderr, which then fails
    // the contains() checks and shows in their messages.
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        return QStringLiteral("<pdftotext failed: %1>").arg(QString::fromLocal8Bit(p.readAllStandardError()));
    return QString::fromUtf8(p.readAllStandardOutput());
}

} // namespace

// Each private slot is one test run by QTEST_MAIN; initTestCase runs once before all of them, and
// init runs before each one.
class TestReportExport : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void csvTitlesAndRows();
    void csvQuoting_data();
    void csvQuoting();
    void csvEncodings();
    void csvHiddenRowsAndLaterRows();
    void csvFailingDevice();
    void htmlComposition();
    void htmlEscapingAndCodePage();
    void numbersAsExported();

    void exportButton();
    void exportCannotWrite();
    void printToPdf();
    void printShowsItsProgress();
    void printCancelled();
    void nothingWithoutTable();

private:
    // Given to TestWindow::enter; the button tests expect it to hold handler names such as
    // "::reportToCSV(void)" and the error lines.
    QStringList log;
    QTemporaryDir dir;
    // One window is shared by every slot, so the current script, the check boxes and the view's
    // model carry over from one slot to the next unless init resets them.
    std::unique_ptr<MainWindow> window;
    MainWindowProbe probe{nullptr};
};

void TestReportExport::initTestCase()
{
    // A fixed date and time and the log are passed in before the window is built.
    QVERIFY(TestWindow::enter(dir, QDateTime(QDate(2026, 3, 5), QTime(9, 0)), &log));
    QVERIFY(QDir(dir.path()).mkpath("Reports"));
    // Two script files under Reports for cb_Report to offer; the CSV file name is the chosen
    // script's name with ".csv" added.
    for (const char* name : {"debts.sqlm", "other.sqlm"}) {
        QFile f(dir.filePath(QStringLiteral("Reports/") + name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("select 1");
    }
    window = std::make_unique<MainWindow>();
    probe.w = window.get();
}

void TestReportExport::cleanupTestCase()
{
    // The window is destroyed before leave(), so teardown runs in the reverse order of setup.
    window.reset();
    TestWindow::leave();
}

void TestReportExport::init()
{
    // Clears the log and the message and unchecks both boxes, so each slot starts with no titles
    // and UTF-8 output; the view's model is not reset, so each slot that needs a table calls
    // probe.show.
    log.clear();
    probe.setMessage(QString());
    probe.widget<QCheckBox>("cb_Header")->setChecked(false);
    probe.widget<QCheckBox>("cb_RepExpANSI")->setChecked(false);
}

// ---- the composers

void TestReportExport::csvTitlesAndRows()
{
    ReportRowFilter rows;
    // A null cell gives an empty field, 2.5 is written as it is, and the date is written as
    // 1980-05-01.
    ReportModel model(table({"id", "fam", "dr"},
                            {{1, "Иванов", QDate(1980, 5, 1)}, {2, QVariant(), 2.5}}));
    rows.setSourceModel(&model);
    // Every field, titles included, ends in ';', and every line ends in '\n', so three columns
    // give "id;fam;dr;".
    QCOMPARE(csv(rows, true, false), QByteArray("id;fam;dr;\n1;Иванов;1980-05-01;\n2;;2.5;\n"));
    QCOMPARE(csv(rows, false, false), QByteArray("1;Иванов;1980-05-01;\n2;;2.5;\n"));
    ReportModel none(ReportTable{});
    rows.setSourceModel(&none);
    // With no titles and no rows, the output is still one line feed.
    QCOMPARE(csv(rows, true, false), QByteArray("\n"));
}

void TestReportExport::csvQuoting_data()
{
    QTest::addColumn<QString>("cell");
    QTest::addColumn<QByteArray>("field");
    QTest::newRow("plain") << "ООО Ромашка" << QByteArray("ООО Ромашка;");
    // Only ';', '"', a line feed or a carriage return makes a field quoted; an inner quote is
    // doubled, so say "hi" becomes "say ""hi""".
    QTest::newRow("semicolon") << "a;b" << QByteArray("\"a;b\";");
    QTest::newRow("quotes") << "say \"hi\"" << QByteArray("\"say \"\"hi\"\"\";");
    QTest::newRow("line feed") << "two\nlines" << QByteArray("\"two\nlines\";");
    QTest::newRow("carriage return") << "a\rb" << QByteArray("\"a\rb\";");
    QTest::newRow("comma and apostrophe stay") << "a, b's" << QByteArray("a, b's;");
}

void TestReportExport::csvQuoting()
{
    QFETCH(QString, cell);
    QFETCH(QByteArray, field);
    ReportRowFilter rows;
    ReportModel model(table({"x", "y"}, {{cell, "next"}}));
    rows.setSourceModel(&model);
    // The second cell is the plain "next", so each expected line is the quoted or plain field
    // followed by "next;\n".
    QCOMPARE(csv(rows, false, false), field + "next;\n");
}

void TestReportExport::csvEncodings()
{
    ReportRowFilter rows;
    ReportModel model(table({"Фамилия", "код"}, {{"Ёлкина", "№5 漢"}}));
    rows.setSourceModel(&model);
    QCOMPARE(csv(rows, true, false), QString("Фамилия;код;\nЁлкина;№5 漢;\n").toUtf8());
    // With ansi set, Ё and № are kept and 漢, which Windows-1251 lacks, becomes '?'.
    QCOMPARE(csv(rows, true, true), cp1251("Фамилия;код;\nЁлкина;№5 ?;\n"));
}

void TestReportExport::csvHiddenRowsAndLaterRows()
{
    ReportRowFilter rows;
    ReportModel model(table({"n", "city"}, {{1, "Якутск"}, {2, "Мирный"}, {3, "Якутск"}, {4, "якутск-2"}}));
    rows.setSourceModel(&model);
    // The match ignores case and looks for a substring: "ЯКУТСК" keeps Якутск twice and якутск-2,
    // and it hides Мирный.
    rows.hideRowsWithout(1, "ЯКУТСК");
    QCOMPARE(csv(rows, false, false), QByteArray("1;Якутск;\n3;Якутск;\n4;якутск-2;\n"));
    // showAll removes the filter, and all four rows are counted again.
    rows.showAll();
    QCOMPARE(rows.rowCount(), 4);

    // Every row hidden, or a result without rows: the titles are still the
    // columns' own.
    rows.hideRowsWithout(1, "нет такого");
    QCOMPARE(rows.rowCount(), 0);
    QCOMPARE(csv(rows, true, false), QByteArray("n;city;\n"));
    // The options are titles, then ansi, so {true, false} means titles in UTF-8; the header comes
    // from the columns even when no row is visible.
    QVERIFY(ReportExport::composeHtml(rows, {true, false}).contains("<th>n</th><th>city</th>"));
    ReportModel noRows(table({"id", "fam"}, {}));
    rows.setSourceModel(&noRows);
    QCOMPARE(csv(rows, true, false), QByteArray("id;fam;\n"));
    // Returns to the four-row model so that the filter does not keep pointing at noRows.
    rows.setSourceModel(&model);

    // Rows not offered to the view yet are written once fetched.
    ReportTable big;
    big.titles = QStringList{"n"};
    for (int i = 0; i < 1000; ++i)
        big.cells.append(i);
    ReportModel bigModel(big);
    rows.setSourceModel(&bigModel);
    // The model offers only kBatch rows at first; after fetchAll, all 1000 lines are written, one
    // '\n' each because there are no titles.
    QCOMPARE(rows.rowCount(), ReportModel::kBatch);
    bigModel.fetchAll();
    QCOMPARE(csv(rows, false, false).count('\n'), 1000);
}

void TestReportExport::csvFailingDevice()
{
    ReportTable big;
    big.titles = QStringList{"a", "b"};
    for (int i = 0; i < 20000; ++i)
        big.cells << QStringLiteral("строка %1").arg(i) << i;
    ReportModel model(big);
    model.fetchAll();
    ReportRowFilter rows;
    rows.setSourceModel(&model);
    const QByteArray whole = csv(rows, true, false);
    // The device refuses writes at the start, after a few bytes, partway through, and one byte
    // short of the whole output; each case must make writeCsv return false.
    for (qint64 limit : {qint64(0), qint64(10), qint64(70000), qint64(whole.size() - 1)}) {
        RefusingDevice device(limit);
        QVERIFY2(!ReportExport::writeCsv(device, rows, {true, false}), qPrintable(QString::number(limit)));
    }
    // A device with room for exactly the whole output succeeds and receives the same bytes as the
    // buffer.
    RefusingDevice roomy(whole.size());
    QVERIFY(ReportExport::writeCsv(roomy, rows, {true, false}));
    QCOMPARE(roomy.written, whole);
}

void TestReportExport::htmlComposition()
{
    ReportRowFilter rows;
    ReportModel model(table({"id", "fam"}, {{1, "Иванов"}, {2, ""}}));
    rows.setSourceModel(&model);
    // The fixed page frame; the only part of it that depends on the options is the charset, which
    // the ansi option sets.
    const QString head = "<html>\n<head>\n<meta Content=\"Text/html; charset=utf-8\">\n<title>TITLE OF TABLE</title>\n"
                         "</head>\n<body bgcolor=#ffffff link=#5000A0>\n<table border=1 cellspacing=0 cellpadding=2>\n";
    // Every cell opens with this tag; an empty string is written as one space, as row 2 shows.
    const QString td = "<td bkcolor=0 style=\"font-size:7pt\">";
    const QString body = "<tr>" + td + "1</td>" + td + "Иванов</td></tr>\n<tr>" + td + "2</td>" + td + " </td></tr>\n"
                         + "</table>\n</body>\n</html>\n";
    QCOMPARE(ReportExport::composeHtml(rows, {false, false}), head + body);
    // Titles add one thead row between the frame and the body; with ansi, the only other change is
    // the charset.
    QString withTitles = head + "<thead><tr bgcolor=#f0f0f0><th>id</th><th>fam</th></tr></thead>\n" + body;
    withTitles.replace("charset=utf-8", "charset=windows-1251");
    QCOMPARE(ReportExport::composeHtml(rows, {true, true}), withTitles);
}

void TestReportExport::htmlEscapingAndCodePage()
{
    ReportRowFilter rows;
    ReportModel model(table({"a<b", "c&d"}, {{"x<y>z", "Tom & \"Jerry\" 漢"}}));
    rows.setSourceModel(&model);
    const QString utf = ReportExport::composeHtml(rows, {true, false});
    // Headers and cells are escaped alike: <, >, & and " become entities.
    QVERIFY(utf.contains("<th>a&lt;b</th><th>c&amp;d</th>"));
    QVERIFY(utf.contains(">x&lt;y&gt;z</td>"));
    QVERIFY(utf.contains(">Tom &amp; &quot;Jerry&quot; 漢</td>"));
    const QString ansi = ReportExport::composeHtml(rows, {true, true});
    // The ansi result is still a QString, but characters outside Windows-1251 are already '?' in
    // it.
    QVERIFY(ansi.contains(">Tom &amp; &quot;Jerry&quot; ?</td>"));
}

void TestReportExport::numbersAsExported()
{
    // What the table shows of a number is what the CSV and the printout
    // hold: every digit, no exponent, no group separators in any locale; a
    // missing number (NULL) is empty everywhere.
    ReportRowFilter* rows = probe.show(table({"sum", "big", "small", "count", "none", "text"},
                                             {{1234567.5, 1e20, 0.00001, qlonglong(1234567), QVariant(QVariant::Double),
                                               "1.5e3"}}));
    // 1e20 is written as all 21 digits and 0.00001 in full; the null double gives an empty field,
    // and the string "1.5e3" stays as it is.
    const QByteArray line = "1234567.5;100000000000000000000;0.00001;1234567;;1.5e3;\n";
    QCOMPARE(csv(*rows, false, false), line);
    QTableView* view = probe.view();
    // The Russian locale would normally use a decimal comma and group separators, yet the delegate
    // must show the CSV text; null values are skipped because displayText gets only the value.
    auto* delegate = qobject_cast<QStyledItemDelegate*>(view->itemDelegate());
    QVERIFY(delegate);
    QStringList shown;
    for (int c = 0; c < rows->columnCount(); ++c) {
        const QVariant value = rows->index(0, c).data();
        shown << (value.isNull() ? QString() : delegate->displayText(value, QLocale(QLocale::Russian, QLocale::Russia)));
    }
    QCOMPARE(shown.join(';') + ";\n", QString::fromUtf8(line));
    const QString html = ReportExport::composeHtml(*rows, {false, false});
    // The composer uses the same number forms, so the delegate, the CSV writer and the HTML must
    // agree.
    QVERIFY2(html.contains(">1234567.5</td>") && html.contains(">100000000000000000000</td>"), qPrintable(html));
    // The filter reads the same text.
    rows->hideRowsWithout(0, "567.5");
    // "567.5" matches the sum's exported text 1234567.5, so the filter searches that same text and
    // the row stays.
    QCOMPARE(rows->rowCount(), 1);
}

// ---- the buttons

void TestReportExport::exportButton()
{
    auto* list = probe.widget<QComboBox>("cb_Report");
    // The output is named after the script chosen in cb_Report and is written to the directory
    // root, reported as "./" in messages.
    list->setCurrentIndex(list->findText("debts.sqlm"));
    ReportRowFilter* rows = probe.show(table({"id", "fam", "dr"}, {{1, "Иванов", "1980-05-01"},
                                                                   {2, "Петров;мл", "1975-03-14"},
                                                                   {3, "Сидоров", "1990-01-02"},
                                                                   {4, "Ёлкина", ""}}));
    // "ов" keeps Иванов, Петров;мл and Сидоров and hides Ёлкина; the export leaves out the hidden
    // row.
    rows->hideRowsWithout(1, "ов");
    probe.widget<QCheckBox>("cb_Header")->setChecked(true);
    QTest::mouseClick(probe.widget<QPushButton>("pb_exportReportToCSV"), Qt::LeftButton);
    QCOMPARE(probe.message(), QStringLiteral("Done! \n check .csv file"));
    QVERIFY(log.contains("::reportToCSV(void)"));
    const QString file = dir.filePath("debts.sqlm.csv");
    QCOMPARE(fileBytes(file),
             QString("id;fam;dr;\n1;Иванов;1980-05-01;\n2;\"Петров;мл\";1975-03-14;\n3;Сидоров;1990-01-02;\n").toUtf8());

    // Another script chosen after the run: its name; Windows-1251, no titles.
    list->setCurrentIndex(list->findText("other.sqlm"));
    probe.widget<QCheckBox>("cb_Header")->setChecked(false);
    probe.widget<QCheckBox>("cb_RepExpANSI")->setChecked(true);
    // showAll brings back row 4, whose empty date gives "4;Ёлкина;;".
    rows->showAll();
    QTest::mouseClick(probe.widget<QPushButton>("pb_exportReportToCSV"), Qt::LeftButton);
    QCOMPARE(fileBytes(dir.filePath("other.sqlm.csv")),
             cp1251("1;Иванов;1980-05-01;\n2;\"Петров;мл\";1975-03-14;\n3;Сидоров;1990-01-02;\n4;Ёлкина;;\n"));

    // Twice to the same name: replaced.
    rows->hideRowsWithout(0, "4");
    // Only row 4 contains "4" in column 0, so the file must hold just that line and nothing left
    // from the earlier run.
    QTest::mouseClick(probe.widget<QPushButton>("pb_exportReportToCSV"), Qt::LeftButton);
    QCOMPARE(fileBytes(dir.filePath("other.sqlm.csv")), cp1251("4;Ёлкина;;\n"));
    // The trailing * would also catch a temporary or backup file beside the two CSV files.
    QCOMPARE(QDir(dir.path()).entryList({"*.csv*"}, QDir::Files).size(), 2); // no leftovers
}

void TestReportExport::exportCannotWrite()
{
    auto* list = probe.widget<QComboBox>("cb_Report");
    list->setCurrentIndex(list->findText("debts.sqlm"));
    probe.show(table({"id"}, {{1}}));
    // Removes any file left by exportButton; the second test accepts that the file never existed.
    QVERIFY(QFile::remove(dir.filePath("debts.sqlm.csv")) || !QFile::exists(dir.filePath("debts.sqlm.csv")));
    // A directory with the file's name makes opening the file fail.
    QVERIFY(QDir(dir.path()).mkdir("debts.sqlm.csv")); // a folder where the file goes
    QTest::mouseClick(probe.widget<QPushButton>("pb_exportReportToCSV"), Qt::LeftButton);
    QVERIFY2(probe.message().startsWith(QStringLiteral("Cannot write file ./debts.sqlm.csv: ")),
             qPrintable(probe.message()));
    // After the fixed prefix, the message must go on with some reason text.
    QVERIFY(probe.message().size() > QString("Cannot write file ./debts.sqlm.csv: ").size());
    QVERIFY(log.contains("cannot open file ./debts.sqlm.csv"));
    // The message shown to the user is also written to the log word for word.
    QVERIFY(log.contains(probe.message()));
    QVERIFY(QFileInfo(dir.filePath("debts.sqlm.csv")).isDir());
    // Removes the folder so that later slots can write the file.
    QVERIFY(QDir(dir.filePath("debts.sqlm.csv")).removeRecursively());
}

void TestReportExport::printToPdf()
{
    ReportRowFilter* rows = probe.show(table({"Код", "Название", "Печать"}, {{1, "a<b & c", "да"},
                                                                              {2, "Скрытая строка", "нет"},
                                                                              {3, "Больница №2", "да"}}));
    // "ДА" matches "да" in rows 1 and 3 but not "нет", so two rows remain to print.
    rows->hideRowsWithout(2, "ДА");
    QCOMPARE(rows->rowCount(), 2);
    probe.widget<QCheckBox>("cb_Header")->setChecked(true);

    const QString pdf = dir.filePath("report.pdf");
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(pdf);
    probe.printOn(printer);
    // Escaped characters must come back as plain "a<b & c", the titles must print because
    // cb_Header is on, and the hidden row must be absent.
    const QString text = pdfText(pdf);
    QVERIFY2(text.contains("a<b & c"), qPrintable(text));
    QVERIFY2(text.contains("Больница №2"), qPrintable(text));
    QVERIFY2(text.contains("Название"), qPrintable(text));
    QVERIFY2(!text.contains("Скрытая"), qPrintable(text));
}

void TestReportExport::printShowsItsProgress()
{
    // A long table: busy mode and the wait cursor while it prints, the pages
    // printed of the pages laid out on the progress bar, and the window
    // drawing meanwhile (the timer below fires only while events run).
    ReportTable big;
    big.titles = QStringList{"n", "name", "sum"};
    for (int i = 1; i <= 2000; ++i)
        big.cells << i << QStringLiteral("Строка номер %1").arg(i) << i * 1000.5;
    probe.show(big);
    struct Sample {
        QString state;
        bool waitCursor;
        int maximum, value;
    };
    QVector<Sample> seen;
    QTimer sampler;
    // Takes a sample every 5 ms; the timer fires only while printReportOn lets events run, so more
    // than two samples show that the window keeps drawing during printing.
    sampler.setInterval(5);
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        const QCursor* cursor = QApplication::overrideCursor();
        // Records the state label, whether a wait-cursor override is active, and the bar's maximum
        // and value.
        seen.append({probe.widget<QLabel>("l_state")->text(), cursor && cursor->shape() == Qt::WaitCursor,
                     probe.widget<QProgressBar>("progressBar")->maximum(),
                     probe.widget<QProgressBar>("progressBar")->value()});
    });
    sampler.start();
    const QString pdf = dir.filePath("long.pdf");
    QPrinter printer;
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(pdf);
    printer.setPageOrientation(QPageLayout::Landscape);
    probe.printOn(printer);
    sampler.stop();

    QVERIFY2(seen.size() > 2, qPrintable(QString::number(seen.size())));
    int pages = 0;
    int last = 0;
    for (const Sample& s : seen) {
        QCOMPARE(s.state, QStringLiteral("PROCESSING"));
        QVERIFY(s.waitCursor);
        // Samples with maximum 0 come before the page count is known and are skipped; after that,
        // the maximum must not change and the value must never go back or pass it.
        if (s.maximum > 0) {
            QVERIFY(s.maximum == pages || pages == 0);
            pages = s.maximum;
            QVERIFY(s.value >= last && s.value <= pages);
            last = s.value;
        }
    }
    // 2000 rows in landscape must span more than one page.
    QVERIFY2(pages > 1, qPrintable(QString::number(pages)));
    // Afterwards the label is IDLE again, the cursor override is gone, and the bar's maximum is
    // back to 100.
    QCOMPARE(probe.widget<QLabel>("l_state")->text(), QStringLiteral("IDLE"));
    QVERIFY(!QApplication::overrideCursor());
    QCOMPARE(probe.widget<QProgressBar>("progressBar")->maximum(), 100);
    // The file holds every page that the bar counted, the last row on the last.
    QProcess info;
    info.start(QStringLiteral("pdfinfo"), {pdf});
    QVERIFY(info.waitForFinished(30000));
    // The page count from pdfinfo must equal the bar's final maximum.
    QVERIFY2(QString::fromUtf8(info.readAllStandardOutput()).contains(QRegularExpression(QStringLiteral("Pages:\\s+%1\\n").arg(pages))),
             qPrintable(QString::number(pages)));
    QVERIFY(pdfText(pdf).contains(QStringLiteral("Строка номер 2000")));
}

void TestReportExport::printCancelled()
{
    probe.show(table({"id"}, {{1}}));
    QString title;
    bool landscape = false;
    // The zero-delay timer fires once the dialog's own event loop runs; it reads the title and the
    // orientation and then rejects the dialog. If no QPrintDialog is active, nothing is recorded
    // and the checks fail.
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<QPrintDialog*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        title = dialog->windowTitle();
        landscape = dialog->printer()->pageLayout().orientation() == QPageLayout::Landscape;
        dialog->reject();
    });
    log.clear();
    QTest::mouseClick(probe.widget<QPushButton>("pb_PrintReport"), Qt::LeftButton);
    QCOMPARE(title, QStringLiteral("Print the table"));
    QVERIFY(landscape);
    // A rejected dialog logs only the handler's name.
    QCOMPARE(log, QStringList{"::printReport(void)"});
}

void TestReportExport::nothingWithoutTable()
{
    // With no model on the view, both buttons must leave the files and the message untouched and
    // only log their handler names.
    probe.widget<QTableView>("ReportsView")->setModel(nullptr);
    const QStringList before = QDir(dir.path()).entryList(QDir::Files);
    QTest::mouseClick(probe.widget<QPushButton>("pb_exportReportToCSV"), Qt::LeftButton);
    QTest::mouseClick(probe.widget<QPushButton>("pb_PrintReport"), Qt::LeftButton);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), before);
    QVERIFY(probe.message().isEmpty());
    QCOMPARE(log, (QStringList{"::reportToCSV(void)", "::printReport(void)"}));
}

// QTEST_MAIN creates the QApplication that the widgets need and runs every slot; the moc include
// is needed because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(TestReportExport)
#include "tst_reportexport.moc"
