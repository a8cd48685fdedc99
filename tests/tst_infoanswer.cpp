// The Info tab's answer as composed from a person record, without a window.
#include "model/human.h"
#include "registers/infotab.h"

#include <QtTest>

#include <memory>

namespace {

// Plain value bundle for every field the answer reads. Default-constructed, it has empty strings,
// insurer code 0 and both flags false, and the "empty record" row relies on exactly that. It must
// stay copyable and default-constructible so it can travel through a QTest data column.
struct PersonSpec {
    std::string oip, enp, snils, dulSer, dulNum;
    int smo = 0;
    std::string smoName, name, secondName, fam, bd, smoDate;
    bool active = false, alive = false;
    std::string attach, attachDate;
};

// Copies each spec field into a fresh parentless Human through its setter and hands it back in a
// unique_ptr, so every data row owns its record and frees it when answer() returns.
std::unique_ptr<Human> make(const PersonSpec& p)
{
    auto h = std::make_unique<Human>(nullptr);
    h->setOIP(p.oip);
    h->setENP(p.enp);
    h->setSnils(p.snils);
    h->setDulSer(p.dulSer);
    h->setDulNum(p.dulNum);
    h->setSMO(p.smo);
    h->setSmoName(p.smoName);
    h->setName(p.name);
    h->setsSecondName(p.secondName);
    h->setFam(p.fam);
    h->setBD(p.bd);
    h->setSMODateBegin(p.smoDate);
    h->setActive(p.active);
    h->setAlive(p.alive);
    h->setAttach(p.attach);
    h->setAttachDateBegin(p.attachDate);
    return h;
}

// Organisation table passed to composeAnswer, keyed by the integer that lpuKey reads from the
// attachment code. 770123 has no entry, so the federal row shows empty brackets after its code.
const std::map<int, std::string> kLpuNames = {
    {970001, "ГБУЗ ГП 1"},
    {970002, "ООО \"КЛИНИКА\""},
};

// A regional person in force, attached to a known organisation.
PersonSpec regionalActive()
{
    // The OIP is left empty, so the short and extended answers both open with "OIP: " and nothing
    // after it.
    PersonSpec p;
    p.oip = "";
    p.enp = "9755510837000012";
    p.snils = "123-456-789 01";
    p.dulSer = "45 10";
    p.dulNum = "123456";
    p.smo = 97007;
    p.smoName = "АЛЬФАСТРАХОВАНИЕ";
    p.name = "Иван";
    p.secondName = "Петрович";
    p.fam = "Сидоров";
    p.bd = "1980-02-29";
    p.smoDate = "2011-05-01";
    p.active = true;
    p.alive = true;
    p.attach = "970001";
    p.attachDate = "2019-01-15";
    return p;
}

} // namespace

// The macro must stand at global scope; it lets QTest::addColumn<PersonSpec> and QFETCH carry the
// struct through QVariant.
Q_DECLARE_METATYPE(PersonSpec)

class TestInfoAnswer : public QObject
{
    Q_OBJECT
private slots:
    // Each row pairs a spec and the extended flag with the whole expected text. The short form has
    // nine lines; the extended form adds SNILS and DUL right after ENP, for eleven. The last line
    // has no trailing newline, which is why answer() expects 8 and 10 newlines.
    void answer_data()
    {
        QTest::addColumn<PersonSpec>("person");
        QTest::addColumn<bool>("extended");
        QTest::addColumn<QString>("expected");

        const PersonSpec regional = regionalActive();
        // Short form, line by line: OIP, ENP, insurer as code(name), first name, patronymic and
        // surname joined by single spaces, birth date, policy date, two ДА/НЕТ flags, and the
        // attachment as code(name) от date.
        QTest::newRow("regional, active, short") << regional << false
            << QStringLiteral("OIP: \n"
                              "ЕНП: 9755510837000012\n"
                              "СК: 97007(АЛЬФАСТРАХОВАНИЕ)\n"
                              "Иван Петрович Сидоров\n"
                              "Дата рождения: 1980-02-29\n"
                              "Дата полиса: 2011-05-01\n"
                              "Активный: ДА\n"
                              "Живой: ДА\n"
                              "Прикрепление: 970001(ГБУЗ ГП 1) от 2019-01-15");
        // In the extended form the DUL line puts three spaces between series and number: "45 10" +
        // "   " + "123456".
        QTest::newRow("regional, active, extended") << regional << true
            << QStringLiteral("OIP: \n"
                              "ЕНП: 9755510837000012\n"
                              "СНИЛС: 123-456-789 01\n"
                              "ДУЛ: 45 10   123456\n"
                              "СК: 97007(АЛЬФАСТРАХОВАНИЕ)\n"
                              "Иван Петрович Сидоров\n"
                              "Дата рождения: 1980-02-29\n"
                              "Дата полиса: 2011-05-01\n"
                              "Активный: ДА\n"
                              "Живой: ДА\n"
                              "Прикрепление: 970001(ГБУЗ ГП 1) от 2019-01-15");

        // The lookups clear the insurer of an inactive or dead person; the
        // policy date and ENP stay and are shown as they are.
        PersonSpec inactive = regional;
        // The record is built already cleared because composeAnswer prints the code and name as
        // given: code 0 with an empty name comes out as "0()".
        inactive.active = false;
        inactive.smo = 0;
        inactive.smoName = "";
        QTest::newRow("regional, inactive") << inactive << false
            << QStringLiteral("OIP: \n"
                              "ЕНП: 9755510837000012\n"
                              "СК: 0()\n"
                              "Иван Петрович Сидоров\n"
                              "Дата рождения: 1980-02-29\n"
                              "Дата полиса: 2011-05-01\n"
                              "Активный: НЕТ\n"
                              "Живой: ДА\n"
                              "Прикрепление: 970001(ГБУЗ ГП 1) от 2019-01-15");

        // Copied from the inactive record so the insurer stays cleared while the active flag goes
        // back on, which shows the two flags printed independently of each other and of the
        // insurer.
        PersonSpec dead = inactive;
        dead.alive = false;
        dead.active = true; // a dead person's policy may still be in force
        QTest::newRow("dead") << dead << false
            << QStringLiteral("OIP: \n"
                              "ЕНП: 9755510837000012\n"
                              "СК: 0()\n"
                              "Иван Петрович Сидоров\n"
                              "Дата рождения: 1980-02-29\n"
                              "Дата полиса: 2011-05-01\n"
                              "Активный: ДА\n"
                              "Живой: НЕТ\n"
                              "Прикрепление: 970001(ГБУЗ ГП 1) от 2019-01-15");

        // A federal person: OIP filled, no patronymic, insurer from another
        // region, attached to an organisation the table does not know.
        PersonSpec federal;
        // No secondName is set, so the empty patronymic still sits between two spaces in the name
        // line. With empty series and number the DUL line is "ДУЛ: " followed by the three-space
        // separator, four spaces in all.
        federal.oip = "4c5b1a2e-0000-4000-8000-00000000abcd";
        federal.enp = "7700000000000001";
        federal.snils = "98765432100";
        federal.dulSer = "";
        federal.dulNum = "";
        federal.smo = 77013;
        federal.smoName = "ООО СК ИНГОССТРАХ-М";
        federal.name = "Анна";
        federal.fam = "Ким";
        federal.bd = "2001-12-31";
        federal.smoDate = "2020-01-01";
        federal.active = true;
        federal.alive = true;
        federal.attach = "770123";
        federal.attachDate = "2021-03-04";
        // 770123 is missing from kLpuNames, so the code is printed with "()" and the date still
        // follows.
        QTest::newRow("federal, unknown organisation, extended") << federal << true
            << QStringLiteral("OIP: 4c5b1a2e-0000-4000-8000-00000000abcd\n"
                              "ЕНП: 7700000000000001\n"
                              "СНИЛС: 98765432100\n"
                              "ДУЛ:    \n"
                              "СК: 77013(ООО СК ИНГОССТРАХ-М)\n"
                              "Анна  Ким\n"
                              "Дата рождения: 2001-12-31\n"
                              "Дата полиса: 2020-01-01\n"
                              "Активный: ДА\n"
                              "Живой: ДА\n"
                              "Прикрепление: 770123() от 2021-03-04");

        // Neither insurer nor attachment: code 0 with empty brackets, and an
        // attachment line with nothing after " от ".
        PersonSpec bare;
        // Every field is empty. The name line is two spaces from joining three empty parts, and
        // the attachment line ends in " от " with no date.
        QTest::newRow("empty record") << bare << false
            << QStringLiteral("OIP: \n"
                              "ЕНП: \n"
                              "СК: 0()\n"
                              "  \n"
                              "Дата рождения: \n"
                              "Дата полиса: \n"
                              "Активный: НЕТ\n"
                              "Живой: НЕТ\n"
                              "Прикрепление: () от ");

        // The organisation is keyed by the code's leading digits: a code with
        // a tail still finds its name, a code without digits finds nothing.
        PersonSpec tail = regional;
        // lpuKey stops at "/" and reads 970002, so the table name is found while the full code,
        // tail included, is printed before the brackets.
        tail.attach = "970002/1";
        QTest::newRow("code with a tail") << tail << false
            << QStringLiteral("OIP: \n"
                              "ЕНП: 9755510837000012\n"
                              "СК: 97007(АЛЬФАСТРАХОВАНИЕ)\n"
                              "Иван Петрович Сидоров\n"
                              "Дата рождения: 1980-02-29\n"
                              "Дата полиса: 2011-05-01\n"
                              "Активный: ДА\n"
                              "Живой: ДА\n"
                              "Прикрепление: 970002/1(ООО \"КЛИНИКА\") от 2019-01-15");
    }

    // Builds the record, composes the answer with the fixed table and compares the whole text. It
    // then counts newlines on its own, so an added or lost line fails even if an expected string
    // were edited to match.
    void answer()
    {
        QFETCH(PersonSpec, person);
        QFETCH(bool, extended);
        QFETCH(QString, expected);
        const auto h = make(person);
        // composeAnswer is static and takes the record and table directly, so no window or
        // connection is needed.
        const std::string text = InfoTab::composeAnswer(*h, extended, kLpuNames);
        QCOMPARE(QString::fromStdString(text), expected);
        QCOMPARE(QString::fromStdString(text).count('\n'), extended ? 10 : 8);
    }

    // lpuKey skips leading blanks and ignores anything after the digits. No digits gives 0, and a
    // value beyond the range of int gives 0 rather than a clamped or wrapped number.
    void lpuKeys()
    {
        QCOMPARE(InfoTab::lpuKey("970001"), 970001);
        QCOMPARE(InfoTab::lpuKey(" 970001x"), 970001);
        QCOMPARE(InfoTab::lpuKey(""), 0);
        QCOMPARE(InfoTab::lpuKey("МО"), 0);
        // Twenty nines overflow int, so the result is 0, not a truncated value.
        QCOMPARE(InfoTab::lpuKey("99999999999999999999"), 0);
        // The edges of int.
        QCOMPARE(InfoTab::lpuKey("-2147483648"), INT_MIN);
        // One above INT_MAX is out of range and gives 0, while INT_MIN just above still parses.
        QCOMPARE(InfoTab::lpuKey("2147483648"), 0);
    }

    // The list is "OIPs:" followed by one line per person, each ended by '\n'. An empty OIP stays
    // as an empty line, so lines keep the input order and count.
    void oipList()
    {
        std::vector<Human*> people;
        for (const char* oip : {"a-1", "", "c-3"}) {
            // The Humans are raw pointers because composeOipList takes a vector of Human*. The
            // test owns them and frees them with qDeleteAll.
            people.push_back(new Human(nullptr));
            people.back()->setOIP(oip);
        }
        QCOMPARE(QString::fromStdString(InfoTab::composeOipList(people)),
                 QStringLiteral("OIPs:\na-1\n\nc-3\n"));
        qDeleteAll(people);
    }
};

// Runs under QCoreApplication because nothing in this file builds a widget.
QTEST_GUILESS_MAIN(TestInfoAnswer)
#include "tst_infoanswer.moc"
