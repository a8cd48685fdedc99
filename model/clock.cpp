/*
 * Reports the real current moment unless setFixed pinned a valid one; an invalid moment or reset
 * returns to the real clock.
 */
#include "model/clock.h"

namespace {
QDateTime& fixedRef()
{
    static QDateTime fixed;
    return fixed;
}
} // namespace

namespace Clock {

QDateTime now()
{
    return fixedRef().isValid() ? fixedRef() : QDateTime::currentDateTime();
}

QDate today() { return now().date(); }

void setFixed(const QDateTime& moment) { fixedRef() = moment; }
void reset() { fixedRef() = QDateTime(); }

} // namespace Clock
