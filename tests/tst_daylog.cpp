#include "model/daylog.h"
#include "model/clock.h"

#include <QtTest>

class TestDayLog : public QObject
{
    Q_OBJECT
private slots:
    void fileNameFollowsTheDay()
    {
        QCOMPARE(DayLog::fileNameFor(QDate(2024, 3, 5)), QStringLiteral("./L_2024_03_05.log"));
    }
    void sinkSeesEveryLine()
    {
        std::vector<std::string> seen;
        DayLog::setSink([&](const std::string& l) { seen.push_back(l); });
        DayLog::line("::exportK(void)");
        DayLog::line(QStringLiteral("Не найден"));
        DayLog::setSink({});
        QCOMPARE(seen.size(), size_t(2));
        QCOMPARE(QString::fromStdString(seen[1]), QStringLiteral("Не найден"));
    }
    void clockCanBePinned()
    {
        Clock::setFixed(QDateTime(QDate(2024, 8, 15), QTime(10, 0)));
        QCOMPARE(Clock::today(), QDate(2024, 8, 15));
        Clock::reset();
        QVERIFY(Clock::today().isValid());
    }
};

QTEST_GUILESS_MAIN(TestDayLog)
#include "tst_daylog.moc"
