#pragma once

#include <QString>
#include <QVector>

// Turns a cell's number into the text a spreadsheet program shows for it
// under the cell's number format. Dates, whatever their format, read as
// "dd.MM.yyyy" (the form of the fund's lists); numbers use "." as the
// decimal point and a blank between groups of thousands, so that the sum
// normaliser reads both "#,##0.00" and "0.00" cells alike.
namespace xlsx {

class NumberFormat
{
public:
    NumberFormat(); // General
    explicit NumberFormat(const QString& code);
    static NumberFormat builtin(int id);
    static QString builtinCode(int id); // "" for an unknown id

    bool isDate() const { return m_date; }
    bool isGeneral() const { return m_general; }
    QString format(double value, bool date1904) const;

    // General: up to 15 significant digits without trailing zeros, in
    // exponent form from 1E+15 on and below 1E-04; but below 2^53, where a
    // double holds every whole number, whole numbers and numbers with sixteen
    // digits before the point show all their digits and no point.
    static QString general(double value);
    // A date serial as "dd.MM.yyyy" ("" when the serial is no date).
    static QString dateText(double serial, bool date1904);

    struct Token
    {
        enum Kind { Literal, Digit, Point, Comma, Percent, Exponent, General, Text,
                    Year, Month, Day, Hour, Minute, Second, ElapsedHour, ElapsedMinute,
                    ElapsedSecond, SecondFraction, AmPm };
        Kind kind;
        QString text;   // literal text; digit placeholder char; AM/PM form
        int count = 1;  // letters in a date/time token, digits of an exponent
    };
    struct Section
    {
        QVector<Token> tokens;
        bool hasCondition = false;
        QString conditionOp;
        double conditionValue = 0;
        bool date = false;  // holds a year, month or day
        bool time = false;  // holds hours, minutes or seconds only
        bool twelveHour = false;
    };

private:
    QString formatNumber(const Section& section, double value) const;
    QString formatTime(const Section& section, double value) const;

    QVector<Section> m_sections;
    bool m_general = true;
    bool m_date = false;
};

} // namespace xlsx
