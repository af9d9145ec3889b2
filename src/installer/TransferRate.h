#pragma once

#include <QString>
#include <QtGlobal>

#include <vector>

// Download speed over a sliding window and the time left, for the progress display.
class TTransferRate
{
public:
    // `bytes` received in total at `msecs` (any clock that only moves forward).
    void AddSample(qint64 msecs, qint64 bytes);
    void Reset()
    {
        m_samples.clear();
        m_firstMsecs = -1;
    }
    // Bytes a second over the last five seconds or so; 0 until two samples are apart.
    double BytesPerSecond() const;
    // Seconds left for `remaining` bytes at that speed; -1 in the first three seconds or
    // without a speed.
    qint64 SecondsLeft(qint64 remaining) const;
    // "2,40 M/с · осталось 0:42" (no time left while unknown); empty without a speed.
    QString Text(qint64 remaining) const;
    // The two halves of Text: "2,40 M/с" and "осталось 0:42", each empty while unknown.
    QString SpeedText() const;
    QString LeftText(qint64 remaining) const;

private:
    struct Sample
    {
        qint64 msecs;
        qint64 bytes;
    };
    std::vector<Sample> m_samples;
    qint64 m_firstMsecs = -1;
};
