#pragma once

#include <QDate>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

#include <cstddef>
#include <string>
#include <vector>

// Register statements with bound values.
//
// A statement is written once, as a fixed text in which each value stands as
// '%s' (a value the statement quotes) or %s (a value it holds unquoted: an id,
// a code, an area, NULL). The values are bound in that order with
// QSqlQuery::prepare + addBindValue and never become part of the SQL text. For
// the day log the statement can still be shown as it would read with the
// values pasted in place.
//
// The text of a statement can only come from string literals (SqlText), and
// there is no way to put a value into it: a value is always one of the bound
// values below.

// A fixed piece of statement text: a string literal.
class SqlText
{
public:
    template <std::size_t N>
    constexpr SqlText(const char (&literal)[N]) // NOLINT: implicit on purpose
        : m_text(literal)
        , m_size(N - 1)
    {
    }
    // A writable buffer is not a literal: it may hold a value.
    template <std::size_t N>
    SqlText(char (&)[N]) = delete;

    const char* data() const { return m_text; }
    std::size_t size() const { return m_size; }

private:
    const char* m_text;
    std::size_t m_size;
};

class BoundStatement
{
public:
    explicit BoundStatement(SqlText text);

    // A further fixed piece of the text (for statements built from parts).
    BoundStatement& append(SqlText more);

    // The values, in the order of the placeholders.
    // Fills a '%s': a text.
    BoundStatement& text(const std::string& value);
    // Fills a '%s' that the statement reads as a date (convert(datetime,'%s'),
    // a date column compared with '%s'): bound as a QDate. asWritten is the
    // text the caller gave, which the log shows. An invalid date cannot run.
    BoundStatement& date(const QDate& value, const std::string& asWritten);
    // Fills a %s with a value the statement holds unquoted (an id, a code, an
    // area). It is bound as text; an empty value cannot run (pasted, it would
    // leave the statement without a value there).
    BoundStatement& number(const std::string& value);
    // Fills a %s with an integer.
    BoundStatement& integer(long long value);
    // Fills a %s with NULL.
    BoundStatement& null();

    // The text as written, placeholders included.
    QString givenText() const;
    // The text handed to prepare(): every placeholder a "?", set apart by a
    // blank from a word that follows or precedes it directly.
    QString preparedText() const;
    // The statement as it would read with the values pasted: what the day log
    // shows. Values are pasted as they are (no quoting or escaping of their
    // own), exactly as such a statement would read.
    std::string pasted() const;
    // The values as bound, in order.
    QVariantList boundValues() const;

    // Why the statement cannot run (empty when it can): a missing, empty or
    // unreadable value, or values that do not fit the placeholders.
    QString problem() const;

private:
    enum class Slot { Quoted, Unquoted };
    enum class Kind { Text, Date, Number, Integer, Null };
    struct Value {
        Kind kind;
        QVariant bound;
        std::string pasted;
    };

    void addPiece(SqlText piece);
    void addValue(Slot slot, Value value);

    // Text pieces with placeholders between them: pieces.size() == slots.size() + 1.
    std::vector<std::string> m_pieces;
    std::vector<Slot> m_slots;
    std::vector<Value> m_values;
    QString m_problem;
};

// One run of a statement on a connection: prepared, bound, executed
// forward-only. A statement that cannot run (BoundStatement::problem) is not
// sent, nor is any on a closed connection: the run fails with that as its
// error text.
class SqlRun
{
public:
    SqlRun(const QSqlDatabase& db, const BoundStatement& statement);

    bool ok() const { return m_ok; }
    // The failure: the database's text (QSqlError::text) and native code.
    // Both are empty for a run that went well.
    QString errorText() const { return m_errorText; }
    QString nativeCode() const { return m_nativeCode; }

    // The next row of the result. A row that cannot be fetched turns the run
    // into a failure (ok() false, error text set).
    bool next();
    // The index of a column of the result by name (any case), -1 when absent.
    int column(const char* name) const;
    QVariant value(int index) const;
    int rowsAffected() const;

private:
    void fail(const QString& text, const QString& nativeCode);

    QSqlQuery m_query;
    bool m_ok = false;
    QString m_errorText;
    QString m_nativeCode;
};

// Values as the register reads them.
namespace SqlValue {
// Text of a column; NULL reads as an empty text.
std::string text(const QVariant& v);
// A date column as "yyyy-MM-dd"; NULL or unreadable reads as an empty text.
std::string date(const QVariant& v);
QDate asDate(const QVariant& v);
// An integer column; NULL or not a number reads as 0.
int integer(const QVariant& v);
} // namespace SqlValue

// A date given as text, "yyyy-MM-dd" or "dd.MM.yyyy"; invalid otherwise.
QDate dateFromText(const std::string& text);

// Why a value that must be a date keeps a request from being sent: "not
// sent: '<text>' is not a date (...)".
QString notADateText(const std::string& asWritten);

// The statements of one change as one unit: begun on construction, rolled
// back on destruction unless committed.
class SqlTransaction
{
public:
    explicit SqlTransaction(const QSqlDatabase& db);
    ~SqlTransaction();
    SqlTransaction(const SqlTransaction&) = delete;
    SqlTransaction& operator=(const SqlTransaction&) = delete;

    bool started() const { return m_started; }
    bool commit();
    QString errorText() const { return m_errorText; }

private:
    QSqlDatabase m_db;
    bool m_started = false;
    bool m_done = false;
    QString m_errorText;
};
