#pragma once

#include <QString>

#include <cstddef>
#include <string>

// ODBC connection strings of the regional register (SMEV) and the cases
// database (PUOMP). A server, user or password that holds a ";", starts with
// "{" or has blanks at either end is brace-quoted ("{...}", a "}" inside
// doubled), so that it reaches the driver whole and cannot add keys to the
// string. Other values stay as they are: FreeTDS (1.3 on Debian 12) keeps
// the closing brace of a quoted PWD, so quoting every value would break
// ordinary logins.
namespace Connections {

// The longest connection string the driver takes.
constexpr std::size_t kMaxConnectionString = 4095;

std::string braceQuote(const std::string& value);
// The value as it goes into the string: quoted only when it needs to be.
std::string odbcValue(const std::string& value);
std::string smevConnectionString(const std::string& server, const std::string& user, const std::string& pwd);
std::string puompConnectionString(const std::string& server, const std::string& user, const std::string& pwd);

// Takes the secrets out of a text that is about to be shown or logged: every
// occurrence of the connection string and of the password (when it is at
// least three characters long; shorter ones would garble the text) becomes
// "***".
QString redact(QString text, const std::string& connectionString, const std::string& pwd);

} // namespace Connections
