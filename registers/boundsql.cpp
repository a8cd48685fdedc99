/*
 * Splits a literal statement into text pieces and typed placeholder slots, and collects values
 * against those slots. It renders the statement three ways: as written, with "?" markers for
 * prepare(), and with values pasted in for the log. While a statement is built, only the first
 * problem found is kept; problem() also reports a missing value, and SqlRun sends nothing while it
 * is not empty. SqlRun does its whole prepare, bind and exec in its constructor, so a caller
 * checks ok() and then walks the rows with next(). SqlValue and dateFromText turn column values
 * and typed text into the register's forms, and SqlTransaction rolls back any transaction that is
 * not committed before it is destroyed.
 */
#include "registers/boundsql.h"

#include <cctype>

#include <QDateTime>
#include <QSqlError>
#include <QSqlRecord>

namespace {

// sizeof of these arrays counts the terminating zero, so addPiece subtracts 1 to step over a
// placeholder: 4 characters for '%s' and 2 for %s.
const char kQuoted[] = "'%s'";
const char kUnquoted[] = "%s";

} // namespace

// ---- BoundStatement

BoundStatement::BoundStatement(SqlText text)
{
    // One empty piece from the start keeps m_pieces at one more entry than m_slots, since addPiece
    // only appends to the last piece or opens a new one after a slot.
    m_pieces.emplace_back();
    addPiece(text);
}

BoundStatement& BoundStatement::append(SqlText more)
{
    addPiece(more);
    return *this;
}

void BoundStatement::addPiece(SqlText piece)
{
    const std::string s(piece.data(), piece.size());
    // preparedText marks every placeholder with "?", so a "?" of the text's own would add a marker
    // that has no value of its own; only the first problem of a statement is kept.
    if (s.find('?') != std::string::npos && m_problem.isEmpty())
        m_problem = QStringLiteral("not sent: the statement text holds a \"?\"");
    std::size_t pos = 0;
    // Trace for "a='%s' and b=%s": %s is first found at 3 and the quote at 2, so the place is
    // Quoted, the piece is "a=" and pos moves to 6. Then %s is found at 13, an Unquoted place with
    // the piece " and b=". This gives the pieces "a=", " and b=", "" and the slots Quoted,
    // Unquoted.
    while (pos < s.size()) {
        const std::size_t quoted = s.find(kQuoted, pos);
        const std::size_t unquoted = s.find(kUnquoted, pos);
        if (unquoted == std::string::npos) {
            m_pieces.back() += s.substr(pos);
            break;
        }
        // A quoted placeholder starts one character before its %s.
        const bool isQuoted = quoted != std::string::npos && quoted + 1 == unquoted;
        const std::size_t at = isQuoted ? quoted : unquoted;
        m_pieces.back() += s.substr(pos, at - pos);
        m_slots.push_back(isQuoted ? Slot::Quoted : Slot::Unquoted);
        m_pieces.emplace_back();
        pos = at + (isQuoted ? sizeof(kQuoted) : sizeof(kUnquoted)) - 1;
    }
}

void BoundStatement::addValue(Slot slot, Value value)
{
    // The extra value is still stored, so m_values can outgrow m_slots; pasted() and givenText()
    // only walk the slots.
    if (m_values.size() >= m_slots.size()) {
        if (m_problem.isEmpty())
            m_problem = QStringLiteral("not sent: more values than the statement has places for");
    } else if (m_slots[m_values.size()] != slot) {
        if (m_problem.isEmpty())
            m_problem = QStringLiteral("not sent: value %1 does not fit its place in the statement").arg(m_values.size() + 1);
    }
    m_values.push_back(std::move(value));
}

BoundStatement& BoundStatement::text(const std::string& value)
{
    addValue(Slot::Quoted, {Kind::Text, QVariant(QString::fromStdString(value)), value});
    return *this;
}

BoundStatement& BoundStatement::date(const QDate& value, const std::string& asWritten)
{
    // The invalid date is still stored, so the values that follow keep their positions.
    if (!value.isValid() && m_problem.isEmpty())
        m_problem = notADateText(asWritten);
    addValue(Slot::Quoted, {Kind::Date, QVariant(value), asWritten});
    return *this;
}

BoundStatement& BoundStatement::number(const std::string& value)
{
    if (value.empty() && m_problem.isEmpty())
        m_problem = QStringLiteral("not sent: a value the statement needs is empty (value %1)").arg(m_values.size() + 1);
    addValue(Slot::Unquoted, {Kind::Number, QVariant(QString::fromStdString(value)), value});
    return *this;
}

BoundStatement& BoundStatement::integer(long long value)
{
    addValue(Slot::Unquoted, {Kind::Integer, QVariant(static_cast<qlonglong>(value)), std::to_string(value)});
    return *this;
}

BoundStatement& BoundStatement::null()
{
    // The typed null QVariant reaches the driver as a NULL of string type; the log shows the word
    // NULL in an unquoted place.
    addValue(Slot::Unquoted, {Kind::Null, QVariant(QVariant::String), "NULL"});
    return *this;
}

QString BoundStatement::givenText() const
{
    // The placeholders are rebuilt from the slots, so the text matches the literals given, split
    // across append() calls or not.
    std::string s = m_pieces.front();
    for (std::size_t i = 0; i < m_slots.size(); ++i) {
        s += m_slots[i] == Slot::Quoted ? kQuoted : kUnquoted;
        s += m_pieces[i + 1];
    }
    return QString::fromStdString(s);
}

namespace {
// Bytes at 0x80 and above count as word characters, so a UTF-8 letter next to a marker is kept
// apart from it as well.
bool gluesToMarker(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '@' || c == '#' || c == '$' ||
           static_cast<unsigned char>(c) >= 0x80;
}
} // namespace

QString BoundStatement::preparedText() const
{
    // A quote ends a token where a "?" does not: drivers rewrite "?" into a
    // named marker (@P1, :a), which would swallow a word right after it
    // ("fam='%s'and" must not become "fam=@P1and"). A blank keeps them apart.
    std::string s = m_pieces.front();
    // Example: the pieces "fam=" and "and" give "fam=? and", because 'a' glues and '=' does not;
    // "id=%s" stays "id=?".
    for (std::size_t i = 0; i < m_slots.size(); ++i) {
        if (!s.empty() && gluesToMarker(s.back()))
            s += ' ';
        s += '?';
        const std::string& next = m_pieces[i + 1];
        if (!next.empty() && gluesToMarker(next.front()))
            s += ' ';
        s += next;
    }
    return QString::fromStdString(s);
}

std::string BoundStatement::pasted() const
{
    std::string s = m_pieces.front();
    for (std::size_t i = 0; i < m_slots.size(); ++i) {
        // A slot without a value pastes as empty text, so the log shows '' or nothing there;
        // problem() keeps such a statement from running.
        const std::string value = i < m_values.size() ? m_values[i].pasted : std::string();
        if (m_slots[i] == Slot::Quoted)
            s += "'" + value + "'";
        else
            s += value;
        s += m_pieces[i + 1];
    }
    return s;
}

QVariantList BoundStatement::boundValues() const
{
    QVariantList list;
    for (const Value& v : m_values)
        list << v.bound;
    return list;
}

QString BoundStatement::problem() const
{
    if (!m_problem.isEmpty())
        return m_problem;
    // The lack of a value can only be judged once all values are in, so it is checked here and not
    // as values are added.
    if (m_values.size() < m_slots.size())
        return QStringLiteral("not sent: the statement lacks value %1").arg(m_values.size() + 1);
    return QString();
}

// ---- SqlRun

SqlRun::SqlRun(const QSqlDatabase& db, const BoundStatement& statement)
    : m_query(db)
{
    // The checks run in order: problem, open connection, prepare, bind, exec. The first one that
    // fails records its text and leaves m_ok false.
    const QString problem = statement.problem();
    if (!problem.isEmpty()) {
        fail(problem, QString());
        return;
    }
    if (!db.isOpen()) {
        fail(QStringLiteral("the connection to the database is not open"), QString());
        return;
    }
    // Set before prepare(), which is when QSqlQuery takes this mode into account.
    m_query.setForwardOnly(true);
    if (!m_query.prepare(statement.preparedText())) {
        fail(m_query.lastError().text(), m_query.lastError().nativeErrorCode());
        return;
    }
    for (const QVariant& v : statement.boundValues())
        m_query.addBindValue(v);
    if (!m_query.exec()) {
        fail(m_query.lastError().text(), m_query.lastError().nativeErrorCode());
        return;
    }
    m_ok = true;
}

void SqlRun::fail(const QString& text, const QString& nativeCode)
{
    m_ok = false;
    // A blank driver text is replaced, so errorText() is never empty after a failure.
    m_errorText = text.trimmed().isEmpty() ? QStringLiteral("the statement failed") : text;
    m_nativeCode = nativeCode;
}

bool SqlRun::next()
{
    if (!m_ok)
        return false;
    if (m_query.next())
        return true;
    const QSqlError e = m_query.lastError();
    // next() also returns false at the end of the rows. Only an error with text turns the run into
    // a failure; running out of rows leaves ok() true.
    if (e.isValid() && !e.text().trimmed().isEmpty())
        fail(e.text(), e.nativeErrorCode());
    return false;
}

int SqlRun::column(const char* name) const
{
    return m_query.record().indexOf(QString::fromLatin1(name));
}

QVariant SqlRun::value(int index) const
{
    return index < 0 ? QVariant() : m_query.value(index);
}

// A failed run reports -1 rather than a count from the query.
int SqlRun::rowsAffected() const { return m_ok ? m_query.numRowsAffected() : -1; }

// ---- values

namespace SqlValue {

std::string text(const QVariant& v)
{
    if (v.isNull())
        return std::string();
    return v.toString().toStdString();
}

QDate asDate(const QVariant& v)
{
    if (v.isNull())
        return QDate();
    switch (v.userType()) {
    case QMetaType::QDate:
        return v.toDate();
    case QMetaType::QDateTime:
        return v.toDateTime().date();
    default:
        break;
    }
    // For any other type, only the first ten characters are read, so a datetime text keeps just
    // its date part. ISO form is tried first, then dd.MM.yyyy.
    const QString s = v.toString().trimmed();
    QDate d = QDate::fromString(s.left(10), Qt::ISODate);
    if (!d.isValid())
        d = QDate::fromString(s.left(10), QStringLiteral("dd.MM.yyyy"));
    return d;
}

std::string date(const QVariant& v)
{
    const QDate d = asDate(v);
    return d.isValid() ? d.toString(QStringLiteral("yyyy-MM-dd")).toStdString() : std::string();
}

int integer(const QVariant& v)
{
    if (v.isNull())
        return 0;
    bool ok = false;
    // The text is trimmed before it is read, so " 42 " reads as 42, while "4.5" or "abc" read as
    // 0.
    const int n = v.toString().trimmed().toInt(&ok);
    return ok ? n : 0;
}

} // namespace SqlValue

QString notADateText(const std::string& asWritten)
{
    return QStringLiteral("not sent: '%1' is not a date (dates are written as dd.MM.yyyy or yyyy-MM-dd)")
        .arg(QString::fromStdString(asWritten));
}

QDate dateFromText(const std::string& text)
{
    const QString s = QString::fromStdString(text).trimmed();
    // Unlike asDate, the whole trimmed text must match one form; a time part makes it invalid.
    QDate d = QDate::fromString(s, QStringLiteral("yyyy-MM-dd"));
    if (!d.isValid())
        d = QDate::fromString(s, QStringLiteral("dd.MM.yyyy"));
    return d;
}

// ---- SqlTransaction

SqlTransaction::SqlTransaction(const QSqlDatabase& db)
    : m_db(db)
{
    // When the transaction did not begin, commit() returns false and the destructor rolls nothing
    // back.
    m_started = m_db.transaction();
    if (!m_started) {
        m_errorText = m_db.lastError().text();
        if (m_errorText.trimmed().isEmpty())
            m_errorText = QStringLiteral("the connection cannot start a transaction");
    }
}

SqlTransaction::~SqlTransaction()
{
    if (m_started && !m_done)
        m_db.rollback();
}

bool SqlTransaction::commit()
{
    if (!m_started || m_done)
        return false;
    m_done = true;
    // m_done is set before the commit, so the destructor never rolls back a second time. A failed
    // commit is rolled back here, and its text replaces the error text.
    if (m_db.commit())
        return true;
    m_errorText = m_db.lastError().text();
    m_db.rollback();
    return false;
}
