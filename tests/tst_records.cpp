/*
 * Tests the person record's getters and setters, the fixed numbers of IdentyType, the zero state
 * of the plain record structs, and Money parsing, printing and arithmetic. Each private slot
 * builds its own objects, so no slot depends on another. A slot ending in _data supplies rows to
 * the slot of the same name, which runs once per row. Money holds an integer count of kopecks, so
 * the expected strings always show exactly two decimal places or the compact form.
 */
#include "model/human.h"
#include "model/identytype.h"
#include "model/money.h"
#include "model/records.h"

#include <QtTest>

#include <memory>
#include <vector>

class TestRecords : public QObject
{
    Q_OBJECT
private slots:
    // Each enumerator is compared as an int, so any renumbering fails here.
    void identyTypeNumbersAreFixed()
    {
        QCOMPARE(int(IdentyType::ENP), 0);
        QCOMPARE(int(IdentyType::POLIS), 1);
        QCOMPARE(int(IdentyType::SNILS), 2);
        QCOMPARE(int(IdentyType::FIO), 3);
        QCOMPARE(int(IdentyType::DUL), 4);
        QCOMPARE(int(IdentyType::OIP), 5);
        // Any number from the command line is a value of the type.
        QCOMPARE(int(static_cast<IdentyType>(17)), 17);
    }

    // A Human built with a null argument reports both flags false, SMO zero, an empty attach map
    // and every listed string empty.
    void newHumanIsEmpty()
    {
        std::unique_ptr<Human> h(new Human(nullptr));
        QVERIFY(!h->isAlive());
        QVERIFY(!h->isActive());
        QCOMPARE(h->SMO(), 0);
        QVERIFY(h->AttachInfo().empty());
        // The braced list copies each getter's result, so a getter added to Human is only covered
        // if it is also listed here.
        for (const std::string& text : {h->ID(), h->oip(), h->fam(), h->name(), h->secondName(),
                 h->snils(), h->enp(), h->polis(), h->BD(), h->DD(), h->Attach(), h->SMOOGRN(),
                 h->SMODateBegin(), h->SmoName(), h->AttachDateBegin(), h->ActivityDateEnd(),
                 h->SMOOKATO(), h->DulSer(), h->DulNum(), h->phone(), h->email()})
            QVERIFY(text.empty());
    }

    // Each setter reaches its own getter, and no other.
    void settersReachTheirGetters()
    {
        // Every field gets a distinct value, so a setter that wrote into another field would show
        // up as a mismatch in the table below.
        Human h(nullptr);
        h.setAlive(true);
        h.setActive(true);
        h.setID("1");
        h.setOIP("2");
        h.setFam("Иванов");
        h.setName("Иван");
        h.setsSecondName("Иванович");
        h.setSnils("123-456-789 01");
        h.setENP("5");
        h.setPolis("6");
        h.setBD("1985-03-07");
        h.setDD("2020-01-02");
        h.setSMO(97002);
        h.setAttach("970001");
        h.setSMOOGRN("7");
        h.setSMODateBegin("2019-05-06");
        h.setSmoName("8");
        h.setAttachDateBegin("2021-07-08");
        h.setActivityDateEnd("2022-09-10");
        h.setSMOOKATO("06000");
        h.setDulSer("9");
        h.setDulNum("10");
        h.setPhone("11");
        h.setEmail("a@b");
        QVERIFY(h.isAlive());
        QVERIFY(h.isActive());
        // Pairs of (actual, expected). Converting to QString lets a failed QCOMPARE print both
        // texts.
        const std::vector<std::pair<std::string, std::string>> got {
            {h.ID(), "1"}, {h.oip(), "2"}, {h.fam(), "Иванов"}, {h.name(), "Иван"},
            {h.secondName(), "Иванович"}, {h.snils(), "123-456-789 01"}, {h.enp(), "5"},
            {h.polis(), "6"}, {h.BD(), "1985-03-07"}, {h.DD(), "2020-01-02"},
            {h.Attach(), "970001"}, {h.SMOOGRN(), "7"}, {h.SMODateBegin(), "2019-05-06"},
            {h.SmoName(), "8"}, {h.AttachDateBegin(), "2021-07-08"},
            {h.ActivityDateEnd(), "2022-09-10"}, {h.SMOOKATO(), "06000"}, {h.DulSer(), "9"},
            {h.DulNum(), "10"}, {h.phone(), "11"}, {h.email(), "a@b"}};
        for (const auto& g : got)
            QCOMPARE(QString::fromStdString(g.first), QString::fromStdString(g.second));
        // SMO is an int, so it is checked apart from the strings.
        QCOMPARE(h.SMO(), 97002);
    }

    void attachInfoIsACopy()
    {
        Human h(nullptr);
        // Reading an absent key from the returned copy leaves the record alone.
        QVERIFY(h.AttachInfo()["lpu"].empty());
        QVERIFY(h.AttachInfo().empty());

        AttachInfoMap map {{"lpu", "970001"}, {"lpudt", "2021-07-08"}};
        h.setAttachInfo(map);
        // setAttachInfo keeps its own map, so changing and extending the caller's map afterwards
        // leaves the stored size at 2 and "lpu" at "970001".
        map["lpu"] = "changed";
        map["district"] = "5";
        QCOMPARE(h.AttachInfo().size(), size_t(2));
        QCOMPARE(h.AttachInfo()["lpu"], std::string("970001"));

        // A second set replaces the map rather than merging into it, and an empty map clears it.
        h.setAttachInfo({{"id", "1"}});
        QCOMPARE(h.AttachInfo(), (AttachInfoMap {{"id", "1"}}));
        h.setAttachInfo({});
        QVERIFY(h.AttachInfo().empty());
    }

    void plainRecordsStartEmpty()
    {
        // Empty braces value-initialise each struct, so numeric fields read zero, strings empty
        // and Case::sump zero kopecks.
        const Person p {};
        QVERIFY(p.oip.empty() && p.deathDate.empty());
        QCOMPARE(p.gender, 0);
        const Polis pol {};
        QCOMPARE(int(pol.gender), 0);
        QVERIFY(pol.enp.empty() && pol.insurfCode.empty());
        const Attach a {};
        QCOMPARE(a.areaType + a.attachMethod + a.mCapitation, 0);
        QVERIFY(a.district.empty() && a.subdiv.empty());
        const Dul d {};
        QCOMPARE(d.dudlType + d.gender, 0);
        const Case c {};
        QCOMPARE(c.sump.kopecks(), qint64(0));
        QVERIFY(c.number.empty());
        const DNStatRecord s {};
        QCOMPARE(s.count, 0);
        QVERIFY(s.MO.empty() && s.PRVS.empty() && s.DS.empty());

        // Value semantics through a vector.
        std::vector<Case> cases;
        // push_back stores a copy, so renaming one.mkb to "J00" afterwards leaves the stored case
        // at "I10" with its money intact.
        Case one;
        one.sump = Money::fromText("12345.67");
        one.mkb = "I10";
        cases.push_back(one);
        one.mkb = "J00";
        QCOMPARE(cases[0].mkb, std::string("I10"));
        QCOMPARE(cases[0].sump.toString(), std::string("12345.67"));
    }

    // toString always prints two places, while toCompactString drops trailing zeros and a bare
    // point, e.g. "12345.5" prints "12345.50" and "12345.5". Digits past the second place round
    // half up: "1.005" gives 1.01 and "1.0049" gives 1.00, which is compact "1". Every rejected
    // text yields zero.
    void moneyFromText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("printed");
        QTest::addColumn<QString>("compact");

        QTest::newRow("kopecks kept") << "12345.67" << true << "12345.67" << "12345.67";
        QTest::newRow("comma") << "12345,67" << true << "12345.67" << "12345.67";
        QTest::newRow("one place") << "12345.5" << true << "12345.50" << "12345.5";
        QTest::newRow("whole") << "100" << true << "100.00" << "100";
        QTest::newRow("zero places") << "100." << true << "100.00" << "100";
        QTest::newRow("point first") << ".05" << true << "0.05" << "0.05";
        QTest::newRow("negative") << "-0.50" << true << "-0.50" << "-0.5";
        QTest::newRow("blanks") << "  7.10 " << true << "7.10" << "7.1";
        QTest::newRow("decimal column max") << "9999999999999999.99" << true
                                            << "9999999999999999.99" << "9999999999999999.99";
        QTest::newRow("4 places rounded up") << "1.005" << true << "1.01" << "1.01";
        QTest::newRow("4 places rounded down") << "1.0049" << true << "1.00" << "1";
        QTest::newRow("empty") << "" << false << "0.00" << "0";
        QTest::newRow("letters") << "12 руб" << false << "0.00" << "0";
        QTest::newRow("exponent") << "1e3" << false << "0.00" << "0";
        QTest::newRow("two points") << "1.2.3" << false << "0.00" << "0";
        QTest::newRow("sign only") << "-" << false << "0.00" << "0";
        QTest::newRow("overflow") << "999999999999999999999" << false << "0.00" << "0";
    }
    void moneyFromText()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(QString, printed);
        QFETCH(QString, compact);
        // The flag starts opposite to the expected value, so a parse that never writes it fails
        // the check.
        bool parsed = !ok;
        const Money m = Money::fromText(text.toStdString(), &parsed);
        QCOMPARE(parsed, ok);
        QCOMPARE(QString::fromStdString(m.toString()), printed);
        QCOMPARE(QString::fromStdString(m.toCompactString()), compact);
    }

    // What a database driver may hand over for a decimal column.
    void moneyFromVariant()
    {
        bool ok = false;
        QCOMPARE(Money::fromVariant(QVariant(QStringLiteral("12345.67")), &ok).toString(),
            std::string("12345.67"));
        QVERIFY(ok);
        QCOMPARE(Money::fromVariant(QVariant(12345.67), &ok).toString(), std::string("12345.67"));
        QVERIFY(ok);
        // 0.1 + 0.2 as a double lies just above 0.3, yet it becomes 30 kopecks. The same rounding
        // recovers 99999999999.99 exactly.
        QCOMPARE(Money::fromVariant(QVariant(0.1 + 0.2), &ok).toString(), std::string("0.30"));
        QCOMPARE(Money::fromVariant(QVariant(99999999999.99), &ok).toString(),
            std::string("99999999999.99"));
        // An integer is taken as whole units: 250 becomes 25000 kopecks.
        QCOMPARE(Money::fromVariant(QVariant(qlonglong(250)), &ok).kopecks(), qint64(25000));
        QVERIFY(ok);
        QCOMPARE(Money::fromVariant(QVariant(QByteArray("0.01")), &ok).kopecks(), qint64(1));
        QVERIFY(ok);
        // A null double variant, NaN and 1e30 all clear the flag. 1e30 units cannot be held in
        // 64-bit kopecks.
        Money::fromVariant(QVariant(QVariant::Double), &ok);
        QVERIFY(!ok);
        Money::fromVariant(QVariant(std::numeric_limits<double>::quiet_NaN()), &ok);
        QVERIFY(!ok);
        Money::fromVariant(QVariant(1e30), &ok);
        QVERIFY(!ok);
    }

    // A thousand additions of 0.10 give exactly 100.00 because the sum is kept in integer kopecks.
    void moneyAddsExactly()
    {
        Money total;
        for (int i = 0; i < 1000; ++i)
            total += Money::fromText("0.10");
        QCOMPARE(total.toString(), std::string("100.00"));
        QVERIFY(Money::fromText("0.01") < Money::fromText("0.02"));
        // The smallest int64, -9223372036854775808 kopecks, prints with its sign and splits off
        // the last two digits as kopecks.
        QCOMPARE(Money::fromKopecks(std::numeric_limits<std::int64_t>::min()).toString(),
            std::string("-92233720368547758.08"));
    }
};

// Runs the tests under a QCoreApplication without a GUI. The moc include is needed because the
// Q_OBJECT class lives in this .cpp file.
QTEST_GUILESS_MAIN(TestRecords)
#include "tst_records.moc"
