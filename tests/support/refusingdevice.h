#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QString>

// A write-only device with `room` bytes of space: every write that fits is
// taken whole (and kept in `written`), a write that would cross the limit is
// refused whole with `error` as the device's error text, as a full disk does
// to a writer that writes in pieces.
class RefusingDevice : public QIODevice
{
public:
    explicit RefusingDevice(qint64 room, const QString& error = QStringLiteral("No space left on device"))
        : m_room(room)
        , m_error(error)
    {
        open(QIODevice::WriteOnly);
    }
    QByteArray written;

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 len) override
    {
        if (written.size() + len > m_room) {
            if (!m_error.isEmpty())
                setErrorString(m_error);
            return -1;
        }
        written.append(data, int(len));
        return len;
    }

private:
    qint64 m_room;
    QString m_error;
};
