/*
 * Table-driven Qt tests for the text normalizers (SNILS, ENP, sums, dates) and for the ENP check
 * against a birth date and sex. Each *_data slot fills named columns row by row, and QTest runs
 * the matching slot once per row, pulling the values out with QFETCH. The normalizers share one
 * plain function-pointer type, so a single test body can serve every one of them. The ENP tests
 * also read the log lines that LogCapture collects while it is alive, and they assert exact
 * wording and counts.
 */
#include "app/mainwindow.h"
#include "model/enp.h"
#include "model/normalizers.h"
#include "support/logcapture.h"

#include <QtTest>

#include <functional>

namespace {

using Normalizer = std::string (*)(std::string);

} // namespace

// Registers the pointer type with Qt's metatype system, which addColumn and QFETCH need before a
// function pointer can be a column; the macro must stay at global scope.
Q_DECLARE_METATYPE(Normalizer)

class TestNormalizers : public QObject
{
    Q_OBJECT
private slots:
    // Inputs and expectations are QString so that Cyrillic text survives; the test body turns them
    // into UTF-8 std::string before the call.
    void normalizers_data()
    {
        QTest::addColumn<Normalizer>("op");
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");

        // These assignments compile only while each target is a static member or free function
        // taking and returning std::string by value.
        const Normalizer snils = &MainWindow::normalizeSnils;
        const Normalizer strip = &MainWindow::stripSnils;
        const Normalizer enp = &MainWindow::normalizeENP;
        const Normalizer sum = &MainWindow::normalizeSum;
        const Normalizer date = &MainWindow::normalizeDateDDMMGGGG;
        const Normalizer typed = &Normalize::typedSnils;

        QTest::newRow("snils dashed stays") << snils << "123-456-789 01" << "123-456-789 01";
        QTest::newRow("snils digits") << snils << "12345678901" << "123-456-789 01";
        // Ten digits are too few, so the result is empty rather than partly formatted.
        QTest::newRow("snils 10 digits") << snils << "1234567890" << "";
        // A twelfth digit is not rejected; it runs on after the last pair.
        QTest::newRow("snils 12 digits run on") << snils << "123456789012" << "123-456-789 012";
        QTest::newRow("snils among letters") << snils << "СНИЛС: 123 456 789-01." << "123-456-789 01";
        QTest::newRow("snils empty") << snils << "" << "";
        // A SNILS typed for a lookup: eleven digits among dashes and blanks
        // only; anything else stays as typed.
        QTest::newRow("typed snils digits") << typed << "12345678901" << "123-456-789 01";
        QTest::newRow("typed snils blanks") << typed << " 123 456 789 01 " << "123-456-789 01";
        QTest::newRow("typed snils dashes") << typed << "123-456-789-01" << "123-456-789 01";
        QTest::newRow("typed snils register form") << typed << "123-456-789 01" << "123-456-789 01";
        // Unlike normalizeSnils, typedSnils returns input with fewer than eleven digits unchanged
        // instead of emptying it.
        QTest::newRow("typed snils 10 digits") << typed << "123-456-789 0" << "123-456-789 0";
        QTest::newRow("typed snils 12 digits") << typed << "123456789012" << "123456789012";
        QTest::newRow("typed snils letter") << typed << "123-456-789 0O" << "123-456-789 0O";
        QTest::newRow("typed snils quote") << typed << "12345678901'" << "12345678901'";
        QTest::newRow("typed snils empty") << typed << "" << "";
        // stripSnils yields the bare eleven digits, and an empty string for anything shorter or
        // for text without digits.
        QTest::newRow("strip dashed") << strip << "123-456-789 01" << "12345678901";
        QTest::newRow("strip 10 digits") << strip << "123-456-789 0" << "";
        QTest::newRow("strip no digits") << strip << "нет" << "";
        QTest::newRow("sum blank and comma") << sum << "1 234,50" << "1234.50";
        QTest::newRow("sum letters only") << sum << "руб" << "";
        // Every comma and point becomes a point; nothing tells thousands apart from decimals.
        QTest::newRow("sum every separator") << sum << "1.234,56" << "1.234.56";
        // Letters are dropped but the point after them survives, giving "100.".
        QTest::newRow("sum currency point") << sum << "100 руб." << "100.";
        QTest::newRow("sum minus dropped") << sum << "-5,00" << "5.00";
        QTest::newRow("enp blanks and dash") << enp << "1234 5678-9012 3456" << "1234567890123456";
        QTest::newRow("enp no digits") << enp << "ЕНП" << "";
        // Only digits are kept, and the length is not checked.
        QTest::newRow("enp short kept") << enp << "12a3" << "123";
        QTest::newRow("date digits") << date << "01012020" << "01.01.2020";
        QTest::newRow("date slashes") << date << "01/01/2020" << "01.01.2020";
        // A date with fewer than eight digits comes back unchanged.
        QTest::newRow("date 6 digits unchanged") << date << "1.1.2020" << "1.1.2020";
        QTest::newRow("date 7 digits unchanged") << date << "1.01.2020" << "1.01.2020";
        // Digits are taken in order as day, month, year, so "20200101" becomes "20.20.0101".
        QTest::newRow("date iso read as dmy") << date << "2020-01-01" << "20.20.0101";
        QTest::newRow("date extra digits run on") << date << "01.01.2020 10" << "01.01.202010";
        QTest::newRow("date empty") << date << "" << "";
    }
    void normalizers()
    {
        QFETCH(Normalizer, op);
        QFETCH(QString, input);
        QFETCH(QString, expected);
        // The pointer is called directly, so the normalizers need no MainWindow instance.
        QCOMPARE(QString::fromStdString(op(input.toStdString())), expected);
    }

    // In these rows the month code is characters 3-4, the year code 5-8 and the day code 9-10, as
    // the log checks below show. Each code digit plus the matching digit of the shifted date field
    // makes nine: March plus 40 is 43, and the code is 56.
    void enpCheck_data()
    {
        QTest::addColumn<QString>("enp");
        QTest::addColumn<QString>("date");
        QTest::addColumn<bool>("isMen");
        QTest::addColumn<bool>("valid");

        // Worked examples: characters 3 to 10 carry month, year and day codes.
        QTest::newRow("1985 man") << "1156410842123456" << "1985-03-07" << true << true;
        QTest::newRow("1985 woman") << "1156410892123456" << "1985-03-07" << false << true;
        QTest::newRow("1948 woman") << "7768150874000000" << "1948-11-25" << false << true;
        QTest::newRow("2005 woman") << "1196499792123456" << "2005-03-07" << false << true;
        // Era boundaries of the month code: +20 up to 1950, +40 to 2000, +0 after.
        QTest::newRow("1950 adds 20") << "0074940889000000" << "1950-05-10" << false << true;
        QTest::newRow("1950 not 40") << "0054940889000000" << "1950-05-10" << false << false;
        QTest::newRow("1951 adds 40") << "0054840889000000" << "1951-05-10" << false << true;
        QTest::newRow("1951 not 20") << "0074840889000000" << "1951-05-10" << false << false;
        QTest::newRow("2000 adds 40") << "0054999789000000" << "2000-05-10" << false << true;
        QTest::newRow("2000 not 0") << "0094999789000000" << "2000-05-10" << false << false;
        QTest::newRow("2001 adds 0") << "0094899789000000" << "2001-05-10" << false << true;
        QTest::newRow("2001 not 40") << "0054899789000000" << "2001-05-10" << false << false;
        QTest::newRow("1950-12-31 man") << "0067940818000000" << "1950-12-31" << true << true;
        // A woman born on days 1 to 9: the day code keeps its leading "9".
        QTest::newRow("woman day 1") << "0056410898000000" << "1985-03-01" << false << true;
        QTest::newRow("woman day 9") << "0056410890000000" << "1985-03-09" << false << true;
        // The two literals join into a 15-character ENP whose characters 9-10 are "00", not the
        // "90" of the row above.
        QTest::newRow("woman day 9 one digit") << "00564108000000" "0" << "1985-03-09" << false << false;
        QTest::newRow("man day 9") << "0056410840000000" << "1985-03-09" << true << true;
        // Only characters 3 to 10 are examined.
        QTest::newRow("letters outside") << "AB56410842XYZ-+." << "1985-03-07" << true << true;
        QTest::newRow("letter inside") << "1156410A42123456" << "1985-03-07" << true << false;
        // Each code wrong on its own.
        QTest::newRow("month wrong") << "1157410842123456" << "1985-03-07" << true << false;
        QTest::newRow("year wrong") << "1156410942123456" << "1985-03-07" << true << false;
        QTest::newRow("day wrong") << "1156410843123456" << "1985-03-07" << true << false;
        QTest::newRow("sex wrong") << "1156410842123456" << "1985-03-07" << false << false;
        // Short and malformed inputs give false without reading past the text.
        QTest::newRow("enp of 10") << "1156410842" << "1985-03-07" << true << true;
        QTest::newRow("enp of 9") << "115641084" << "1985-03-07" << true << false;
        QTest::newRow("enp of 4") << "1156" << "1985-03-07" << true << false;
        QTest::newRow("enp empty") << "" << "1985-03-07" << true << false;
        QTest::newRow("date empty") << "1156410842123456" << "" << true << false;
        QTest::newRow("date short") << "1156410842123456" << "1985-3-7" << true << false;
        QTest::newRow("date no dashes") << "1156410842123456" << "19850307" << true << false;
        QTest::newRow("date letters") << "1156410842123456" << "19x5-03-07" << true << false;
        // A day past 49 makes a man's code three digits: it cannot match.
        QTest::newRow("day code overflow") << "1156410800123456" << "1985-03-99" << true << false;
    }
    void enpCheck()
    {
        QFETCH(QString, enp);
        QFETCH(QString, date);
        QFETCH(bool, isMen);
        QFETCH(bool, valid);
        // LogCapture gathers log lines only while it is in scope, so each row starts with an empty
        // list.
        LogCapture log;
        QCOMPARE(Enp::validateEnpByYYYYMMDD(enp.toStdString(), date.toStdString(), isMen), valid);
        // The signature line is logged on every call, including refusals, so the first line is
        // checked for every row.
        QVERIFY(!log.lines.empty());
        QCOMPARE(log.lines.front(), std::string("validateEnpByYYYYMMDD(std::string enp,std::string date, bool isMen)"));
    }

    // A valid call logs exactly three lines: the signature, the date fields split by blanks, and
    // the codes in year, month, day order.
    void enpCheckLogLines()
    {
        LogCapture log;
        QVERIFY(Enp::validateEnpByYYYYMMDD("1156410842123456", "1985-03-07", true));
        const std::vector<std::string> expected {
            "validateEnpByYYYYMMDD(std::string enp,std::string date, bool isMen)",
            "1985 03 07",
            "4108 56 42",
        };
        QCOMPARE(log.lines, expected);

        // Lines pile up across calls within one capture, so the list is cleared between calls.
        log.lines.clear();
        QVERIFY(!Enp::validateEnpByYYYYMMDD("1156410842123456", "1948-11-25", false));
        QCOMPARE(log.lines.size(), size_t(3));
        QCOMPARE(log.lines[1], std::string("1948 11 25"));
        // The third line is derived from the date, not read from the ENP: this ENP holds "4108 56
        // 42", yet the 1948 woman logs "1508 68 74".
        QCOMPARE(log.lines[2], std::string("1508 68 74"));
    }

    // A refusal logs its reason as the last line.
    void enpCheckSaysWhyItRefuses()
    {
        LogCapture log;
        QVERIFY(!Enp::validateEnpByYYYYMMDD("1156410842123456", "07.03.1985", true));
        // A date not in yyyy-MM-dd stops the check after two lines, before any codes are computed.
        QCOMPARE(log.lines.size(), size_t(2));
        QVERIFY(log.lines[1].find("yyyy-MM-dd") != std::string::npos);

        log.lines.clear();
        QVERIFY(!Enp::validateEnpByYYYYMMDD("115641", "1985-03-07", true));
        // The codes are logged before the length check, so a short ENP still yields four lines.
        QCOMPARE(log.lines.size(), size_t(4));
        QCOMPARE(log.lines[2], std::string("4108 56 42"));
        QVERIFY(log.lines[3].find("shorter than 10") != std::string::npos);
    }
};

// This runs without a GUI application object, which works because only static functions are
// called.
QTEST_GUILESS_MAIN(TestNormalizers)
#include "tst_normalizers.moc"
