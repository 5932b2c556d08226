/*
 * Collects what one flash write leaves behind and turns it into a history line. begin() stamps the
 * time, program, version and host; the caller fills port, device, USB ids, file and hashes
 * (imageDigest gives the image's); setOutcome() copies the writer's result. toJson() builds the
 * object, adding usb, firmware and reply times only when known, and toLine() compacts it.
 * outcomeCode supplies the stable code that setOutcome stores.
 */
#include "writerecord.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QSysInfo>

#include <algorithm>
#include <cmath>

namespace {
QString hexId(int id)
{
    // Four lowercase hex digits, zero-padded: 0x403 gives "0403".
    return QString("%1").arg(id, 4, 16, QChar('0'));
}

QString firmwareText(int version)
{
    // Hundreds are the major part: 103 gives "1.03", 210 gives "2.10".
    return QString("%1.%2").arg(version / 100).arg(version % 100, 2, 10, QChar('0'));
}

// ISO 8601 with the local offset spelled out (+01:00, also +00:00 rather than Z), so that
// records of benches in several time zones sort and compare by eye.
QString isoTime(const QDateTime &time)
{
    // offsetFromUtc is in seconds: -16200 gives 270 minutes, hence the suffix "-04:30".
    const int offset = time.offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    return time.toString("yyyy-MM-ddTHH:mm:ss.zzz")
        + QString("%1%2:%3")
              .arg(offset < 0 ? '-' : '+')
              .arg(minutes / 60, 2, 10, QChar('0'))
              .arg(minutes % 60, 2, 10, QChar('0'));
}

// Milliseconds to a tenth: finer figures would only show the host's jitter.
double tenths(double ms)
{
    // 3.14159 ms becomes 31.4159, rounds to 31 and returns 3.1.
    return std::round(ms * 10.0) / 10.0;
}
} // namespace

WriteRecord WriteRecord::begin(const QString &program, const QString &version)
{
    WriteRecord record;
    record.time = QDateTime::currentDateTime();
    record.program = program;
    record.version = version;
    record.host = QSysInfo::machineHostName();
    return record;
}

void WriteRecord::setOutcome(const FlashWriter::Result &outcome)
{
    framesConfirmed = outcome.framesConfirmed;
    framesTotal = outcome.blockTotal;
    durationMs = outcome.elapsedMs;
    code = outcomeCode(outcome.outcome);
    // Without any reply times both stay -1, which makes toJson() leave them out.
    if (!outcome.replyMs.empty()) {
        replyMedianMs = outcome.medianReplyMs();
        replyP90Ms = outcome.p90ReplyMs();
    }
    // Only Written and Interrupted get their own result word; every other outcome is "failed",
    // with the precise cause kept in code.
    switch (outcome.outcome) {
    case FlashWriter::Outcome::Written:
        result = "written";
        break;
    case FlashWriter::Outcome::Interrupted:
        result = "interrupted";
        break;
    default:
        result = "failed";
        break;
    }
}

QByteArray WriteRecord::imageDigest(const std::vector<quint8> &image, int lastAddress)
{
    // Hashes lastAddress + 1 bytes, capped at the image's size and clamped at zero: lastAddress
    // 0x1FFF hashes 8192 bytes of a larger image, a negative one hashes none.
    const size_t length = std::min(image.size(), size_t(std::max(lastAddress + 1, 0)));
    return QCryptographicHash::hash(
        QByteArray::fromRawData(reinterpret_cast<const char *>(image.data()), qsizetype(length)),
        QCryptographicHash::Sha256);
}

QJsonObject WriteRecord::toJson() const
{
    QJsonObject object {
        { "time", isoTime(time) }, { "program", program }, { "version", version },
        { "host", host },          { "port", port },       { "device", deviceFile }
    };
    // The usb object appears only when some part is known, and it holds just the known parts.
    if (usbVendorId >= 0 || usbProductId >= 0 || !usbSerial.isEmpty()) {
        QJsonObject usb;
        if (usbVendorId >= 0)
            usb["vid"] = hexId(usbVendorId);
        if (usbProductId >= 0)
            usb["pid"] = hexId(usbProductId);
        if (!usbSerial.isEmpty())
            usb["serial"] = usbSerial;
        object["usb"] = usb;
    }
    // A version of 0 (no answer to the query) leaves the firmware key out.
    if (firmwareVersion > 0)
        object["firmware"] = firmwareText(firmwareVersion);
    object["file"] = file;
    // An unset digest is an empty QByteArray and gives an empty string.
    object["fileSha256"] = QString::fromLatin1(fileSha256.toHex());
    object["imageSha256"] = QString::fromLatin1(imageSha256.toHex());
    object["frames"] = framesConfirmed;
    object["framesTotal"] = framesTotal;
    object["result"] = result;
    object["code"] = code;
    object["durationMs"] = durationMs;
    // The 90th percentile is written only together with the median, both rounded to tenths.
    if (replyMedianMs >= 0) {
        object["replyMedianMs"] = tenths(replyMedianMs);
        object["replyP90Ms"] = tenths(replyP90Ms);
    }
    return object;
}

QByteArray WriteRecord::toLine() const
{
    return QJsonDocument(toJson()).toJson(QJsonDocument::Compact);
}

QString outcomeCode(FlashWriter::Outcome outcome)
{
    switch (outcome) {
    case FlashWriter::Outcome::Written:
        return "written";
    case FlashWriter::Outcome::NoReply:
        return "no-reply";
    case FlashWriter::Outcome::DeviceGone:
        return "device-gone";
    case FlashWriter::Outcome::WriteFailed:
        return "write-failed";
    case FlashWriter::Outcome::Interrupted:
        return "interrupted";
    case FlashWriter::Outcome::UnexpectedReply:
        return "unexpected-reply";
    }
    // Reached only for a value outside the enumerators listed.
    return "failed";
}
