#pragma once

#include <QBuffer>
#include <QByteArray>

// A device that runs out of room: an in-memory buffer that takes the first
// `failAfter` bytes written to it and fails every write after that (as a full
// disk does), and likewise gives the first `failAfter` bytes of its content
// to a reader and then fails. A write that crosses the limit takes the bytes
// up to it and returns their count, so the caller sees a short write first.
// written() holds what reached the device.
class FailingDevice : public QBuffer
{
public:
    explicit FailingDevice(qint64 failAfter, QObject* parent = nullptr)
        : QBuffer(parent)
        , m_failAfter(failAfter)
    {
    }
    // For reading: the content that is handed out until the limit.
    FailingDevice(const QByteArray& content, qint64 failAfter, QObject* parent = nullptr)
        : QBuffer(parent)
        , m_failAfter(failAfter)
    {
        setData(content);
    }

    QByteArray written() const { return data(); }
    bool failed() const { return m_failed; }

protected:
    qint64 writeData(const char* data, qint64 len) override
    {
        const qint64 room = m_failAfter - m_writeCount;
        if (room <= 0) {
            fail();
            return -1;
        }
        const qint64 n = QBuffer::writeData(data, qMin(len, room));
        if (n > 0)
            m_writeCount += n;
        return n;
    }

    qint64 readData(char* data, qint64 maxlen) override
    {
        const qint64 room = m_failAfter - m_readCount;
        if (room <= 0 && maxlen > 0) {
            fail();
            return -1;
        }
        const qint64 n = QBuffer::readData(data, qMin(maxlen, room));
        if (n > 0)
            m_readCount += n;
        return n;
    }

private:
    void fail()
    {
        m_failed = true;
        setErrorString(QStringLiteral("No space left on device"));
    }

    qint64 m_failAfter;
    qint64 m_writeCount = 0;
    qint64 m_readCount = 0;
    bool m_failed = false;
};
