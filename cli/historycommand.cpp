/*
 * Links a korvix-flash write to its history in three steps. beginRecord fills a WriteRecord from
 * the probe, the HEX reader's result and the port's USB identity. setUpHistory points a
 * WriteHistory at --log and --syslog, and appendRecord stores a finished record, turning a failure
 * into a notice only. After the writes, noteSlowAdapters adds a text note and a JSON summary entry
 * for slow devices, and runHistory reads stored records back and prints them as text lines or JSON
 * objects.
 */
#include "historycommand.h"

#include "exitcodes.h"
#include "historysystem.h"
#include "output.h"
#include "portdescription.h"
#include "writehistory.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

WriteRecord beginRecord(const ProbeResult &probe, const QString &path, const HexFile::Result &file,
                        const QList<PortDescription> &descriptions)
{
    WriteRecord record = WriteRecord::begin("korvix-flash", KORVIX_VERSION);
    record.port = probe.portName;
    record.deviceFile = probe.deviceFile;
    record.firmwareVersion = probe.firmwareVersion;
    // The name "-" is kept as given. Any other path is made absolute, so the record does not
    // depend on the working directory of the run.
    record.file = path == "-" ? path : QFileInfo(path).absoluteFilePath();
    record.fileSha256 = file.sha256;
    // The image digest covers file.image up to imageLength and is kept beside fileSha256, the
    // digest of the file as read.
    record.imageSha256 = WriteRecord::imageDigest(file.image, file.imageLength);
    // The port survey's description is used first. Only when it has no entry for this device file
    // is the system asked directly for the USB identity.
    const PortDescription description = findDescription(descriptions, probe.deviceFile);
    if (!description.isEmpty()) {
        record.usbVendorId = description.vendorId;
        record.usbProductId = description.productId;
        record.usbSerial = description.serialNumber;
    } else {
        const HistorySystem::UsbIdentity usb = HistorySystem::usbIdentity(probe.deviceFile);
        record.usbVendorId = usb.vendorId;
        record.usbProductId = usb.productId;
        record.usbSerial = usb.serial;
    }
    return record;
}

void setUpHistory(WriteHistory &history, const Arguments &arguments)
{
    // An empty --log value adds no file, while --syslog turns the system log on or off for every
    // later append.
    if (!arguments.value("log").isEmpty())
        history.addFile(arguments.value("log"));
    history.setSystemLog(arguments.isSet("syslog"));
}

void appendRecord(WriteHistory &history, const WriteRecord &record, Output &output)
{
    // append returns an empty string on success and the problem otherwise. The problem becomes a
    // notice, so it goes to standard error in every form and the write's exit code is left as it
    // was.
    const QString problem = history.append(record);
    if (!problem.isEmpty())
        output.notice("the write history could not be written (the write is not affected): "
                      + problem);
}

void noteSlowAdapters(const QList<WriteRecord> &records, Output &output)
{
    // Collects one entry per slow device; the array goes into the summary once, after the loop, so
    // the summary lists all of them together.
    QJsonArray slow;
    for (const WriteRecord &record : records) {
        if (!record.repliesSlow())
            continue;
        // In JSON the note is part of the summary, the run's last object.
        slow.append(QJsonObject { { "port", record.port },
                                  { "device", record.deviceFile },
                                  { "replyMedianMs", record.replyMedianMs },
                                  { "replyP90Ms", record.replyP90Ms } });
        // The figures are shown with one decimal, so a median of 12.34 ms reads "12 .3" without
        // the space, that is "12.3 ms".
        output.message(
            QString("note: %1: the device's replies came %2 ms late (median; 90th percentile "
                    "%3 ms beyond the line time). A USB serial adapter holds them back: set its "
                    "latency timer to 1 ms (see \"Slow adapters\" in man korvix-flash)")
                .arg(Output::portLabel(record.port, record.deviceFile))
                .arg(record.replyMedianMs, 0, 'f', 1)
                .arg(record.replyP90Ms, 0, 'f', 1));
    }
    if (!slow.isEmpty())
        output.setSummary("slowAdapters", slow);
}

namespace {
// Produces e.g. "<time>  COM7 (/dev/ttyUSB6)  written 120/120  8.4 s  /fw/a.hex (sha256 <first 12
// digits>)". A durationMs of 8437 is shown as 8.4, and missing keys read as empty text or 0.
QString historyLine(const QJsonObject &record)
{
    const QString port
        = Output::portLabel(record.value("port").toString(), record.value("device").toString());
    QString line
        = QString("%1  %2  %3 %4/%5  %6 s  %7 (sha256 %8)")
              .arg(record.value("time").toString(), port, record.value("result").toString())
              .arg(record.value("frames").toInt())
              .arg(record.value("framesTotal").toInt())
              .arg(record.value("durationMs").toDouble() / 1000.0, 0, 'f', 1)
              .arg(record.value("file").toString(), record.value("fileSha256").toString().left(12));
    // The code is added for every result other than "written", so failed and interrupted writes
    // both show it.
    if (record.value("result").toString() != "written")
        line += "  " + record.value("code").toString();
    // replyP90Ms is only looked at when the median is present; if it is missing, it shows as 0.0.
    if (record.contains("replyMedianMs"))
        line += QString("  reply %1/%2 ms")
                    .arg(record.value("replyMedianMs").toDouble(), 0, 'f', 1)
                    .arg(record.value("replyP90Ms").toDouble(), 0, 'f', 1);
    return line;
}
} // namespace

int runHistory(const Arguments &arguments, Output &output)
{
    const QString path
        = arguments.isSet("log") ? arguments.value("log") : WriteHistory::defaultPath();
    QList<QJsonObject> records;
    QString error;
    // WriteHistory::read gets arguments.last and either fills records or sets error, returning
    // false in the second case.
    if (!WriteHistory::read(path, arguments.last, records, error)) {
        output.error("history-unreadable", "the history cannot be read: " + error);
        // An unreadable history ends with the same exit code as a refused HEX file.
        return ExitCode::fileRefused;
    }
    // An empty history is not an error. Text forms get this message, Json form gets no record
    // objects, and the exit code is success.
    if (records.isEmpty())
        output.message(QString("no writes recorded in %1").arg(path));
    for (const QJsonObject &record : records) {
        if (output.form() == Output::Form::Json) {
            QJsonObject object = record;
            // Each stored object is passed on unchanged except for event, which is set to "record"
            // so it fits the run's event stream. Output::json then moves event to the front.
            object["event"] = "record";
            output.json(object);
        } else
            output.message(historyLine(record));
    }
    return ExitCode::success;
}
