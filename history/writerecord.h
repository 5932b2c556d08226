#ifndef KORVIX_WRITERECORD_H
#define KORVIX_WRITERECORD_H

// What the history keeps of one flash write: enough to tell, months later, which file went
// into which device, through which port, with what result, and whether the adapter was slow.
// The window and korvix-flash fill it alike; toJson() is the one line the history holds.

#include "flashwriter.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <vector>

struct WriteRecord
{
    QDateTime time; // when the write started, local time with its offset
    QString program; // korvix-fwloader, korvix-flash
    QString version; // the program's
    QString host; // the machine's name
    QString port; // as the user named it (COM7, /dev/serial/by-id/...)
    QString deviceFile; // what was opened
    // What the system tells of a USB adapter; -1 / empty where it is no USB device or unknown.
    int usbVendorId = -1;
    int usbProductId = -1;
    QString usbSerial;
    int firmwareVersion = 0; // the device's answer to the version query before the write
    QString file; // the HEX file's absolute path ("-" for standard input)
    QByteArray fileSha256; // of the file's bytes as read
    QByteArray imageSha256; // of the image written, address 0 up to its last address
    int framesConfirmed = 0;
    int framesTotal = 0;
    QString result; // written, failed, interrupted
    QString code; // written, no-reply, device-gone, write-failed, interrupted, ...
    qint64 durationMs = 0;
    // Each confirmed frame's reply time beyond its time on the line; negative when unknown.
    double replyMedianMs = -1;
    double replyP90Ms = -1;

    // A median reply time above this (beyond the line time) is a slow adapter's doing: a USB
    // serial adapter that holds the device's "k" back (an FTDI latency timer of 16 ms, say).
    // A device answers in well under a millisecond.
    static constexpr double slowReplyMs = 5.0;
    bool repliesSlow() const { return replyMedianMs > slowReplyMs; }

    // A record for the current moment, this program and this machine.
    static WriteRecord begin(const QString &program, const QString &version);
    // Fills what the writer reports: frames, duration, result, code and reply times (median
    // and 90th percentile of the confirmed frames' replies beyond their line time).
    void setOutcome(const FlashWriter::Result &outcome);
    // The SHA-256 of image[0 .. lastAddress], as the record names it.
    static QByteArray imageDigest(const std::vector<quint8> &image, int lastAddress);

    QJsonObject toJson() const;
    // The record as one line of compact JSON, without the line end.
    QByteArray toLine() const;
};

// The stable word a script branches on, for each way a write ends.
QString outcomeCode(FlashWriter::Outcome outcome);

#endif // KORVIX_WRITERECORD_H
