#pragma once

#include <QSet>
#include <QString>

// The T-SQL rewriter of the SQL Server substitute. It turns a statement that
// the program sends to SQL Server into one that SQLite runs with the same
// meaning, and leaves everything else alone: a statement that SQL Server would
// reject stays broken, so SQLite rejects it too.
//
// What it translates:
// - names: dbo.X, srz.dbo.X, [SRZ].[dbo].[X], srz..X -> X (also inside column
//   references such as srz.dbo.people.id -> people.id);
// - isnull(a, b) -> ifnull(a, b); left(a, n) -> substr(a, 1, n);
//   upper/lower -> tsql_upper/tsql_lower (Unicode-aware user functions);
//   getdate() -> tsql_getdate();
// - convert(datetime|date|smalldatetime|datetime2, x[, style]): a literal that
//   reads as a date becomes the ISO literal; any other argument becomes
//   tsql_datetime(x) (tsql_date(x) for date: no time of day), which converts
//   at run time and fails as SQL Server does;
// - date literals ('dd.MM.yyyy', 'yyyymmdd', 'd/M/yyyy', ISO) in date
//   positions (compared with or assigned to a date column, an isnull/coalesce
//   of one, or a converted date; the bounds of a "between" of one; the
//   fallback arguments of isnull/coalesce of a date column) become ISO
//   'yyyy-MM-dd'; a text there that is no date becomes tsql_datetime('...')
//   and fails at run time; a "?" there becomes tsql_datetime(?);
// - left(...) compared with an unquoted number (left(okato,2) = 06) compares
//   with the number's digits as text ('06');
// - select [distinct] top N / top (N) -> ... limit N;
// - N'...' -> '...'; a number glued to a word (1=1and) gets a blank between;
// - save tran[saction] x -> SAVEPOINT x; rollback tran[saction] x -> ROLLBACK TO x
//   (a rollback without a name stays a rollback of the whole transaction).
//
// dateColumns holds the upper-case names of the date columns of the schema;
// the driver passes those of the database it opened.
QString translateTSql(const QString& sql, const QSet<QString>& dateColumns = {});

// Reads a date as SQL Server does for datetime under a day-first date format:
// "dd.MM.yyyy", "d/M/yyyy", "yyyymmdd", "yyyy-MM-dd" (each with an optional
// time), and the empty text as 1 January 1900. Returns "yyyy-MM-dd" (with
// " HH:mm:ss" when the time is not midnight), or a null string when the text
// is no date.
QString tsqlDateToIso(const QString& text);
