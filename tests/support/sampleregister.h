#pragma once

#include <QDate>
#include <QString>
#include <QStringList>

// Builds the SQLite files that the SQL Server substitute opens: the regional
// register (DATABASE=SRZ) and the cases database (DATABASE=PUOMP_DATA_YK),
// from the schema and sample scripts in tests/data. See srz_sample.sql and
// puomp_sample.sql for the persons and cases; the key ones are named below.
namespace SampleRegister {

// An existing file at path is replaced. "today" fills the dates that the
// sample writes relative to it ({today}, {today-1}, {today+1}); pass the day
// the test pins with Clock::setFixed.
bool createRegister(const QString& path, const QDate& today, QString* error = nullptr);
bool createCases(const QString& path, QString* error = nullptr);
// The tables only, without rows.
bool createEmptyRegister(const QString& path, QString* error = nullptr);
bool createEmptyCases(const QString& path, QString* error = nullptr);

// Runs a script of ";"-separated statements ("--" and "/* */" comments
// allowed) on a SQLite file, creating it when missing. {today+-N} tokens are
// filled from today.
bool runScript(const QString& path, const QString& script, const QDate& today, QString* error = nullptr);
// The statements of a script, comments dropped.
QStringList splitScript(const QString& script);

// The key persons of the sample register (people.ID).
enum Person {
    Ivanov = 1,             // active, attached to 970001 (HISTLPU 2), DUL 4510 123456
    Dead = 2,               // DS 2023-06-15
    PolicyEndsToday = 3,    // DEND = today: active
    PolicyEndedYesterday = 4,
    PolicyStoppedYesterday = 5,
    TwoOpenAttachments = 6, // 970001 (2019-04-01, HISTLPU 7) and 970002 (2022-09-01, HISTLPU 8)
    SeveralPolicies = 7,    // POLIS 7 (type 1, ended 2009), 8 (type 3, stopped 2015), 9 (type 5, open)
    NoEnp = 8,              // ENP NULL, NPOL 7701000008
    AttachedToUnknownLpu = 9, // open attachment to 970099, which LPU lacks
    Apostrophe = 10,        // Д'АРТАНЬЯН
    CyrillicYo = 11,        // ЁЛКИНА АЛЁНА ФЁДОРОВНА
    NeverAttached = 12,
    UnknownInsurer = 13,    // Q 97999
    NoPatronymic = 14,      // КОЗЛОВА МАРИЯ, OT NULL
    IvanovNamesake = 15,    // ИВАНОВ ИВАН ИВАНОВИЧ, 1985-03-07
};

// Identifiers of person 1 (ИВАНОВ ИВАН ИВАНОВИЧ, 1980-05-01).
inline const char* const kIvanovEnp = "9754910848000001";
inline const char* const kIvanovPolicy = "7701000001";
inline const char* const kIvanovSnils = "111-222-333 44"; // as the register holds it
inline const char* const kIvanovOip = "1000000001";

} // namespace SampleRegister
