#ifndef KORVIX_FLASHWRITER_H
#define KORVIX_FLASHWRITER_H

// One flash write to one device, from the write command to the end marker, on a thread of its
// own. The window and the command-line flasher both drive it; several writers may run at once,
// each on its own Modem.
//
// The run keeps the device's one promise: Written means the device confirmed every frame with
// its own "k", each arriving no sooner than its frame could have crossed the line and none
// beyond the one awaited, and every write went out within its limit. Anything else aborts the
// run, and after an abort the device's boot loader is stuck inside the write (it has no
// time-out of its own): the device file is marked as needing a restart (RestartMarks) and gets
// nothing more. The mark is set before the first byte goes out, so that it holds even if the
// program dies half way; a run whose mark cannot be stored does not start. It is set once more
// when the run ends aborted (someone may have cleared it meanwhile), and taken off when the run
// ends Written, or DeviceGone (plugging it in again restarts it).
//
// progress and finished are delivered in the thread the writer lives in, through its event
// loop; the exchange itself never waits for that loop, so a busy window cannot slow the line.

#include "flashtransfer.h"

#include <QObject>
#include <QString>

class QElapsedTimer;

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

class Modem;

class FlashWriter : public QObject
{
    Q_OBJECT

public:
    enum class Outcome {
        Written, // every frame confirmed, the end marker out: the device holds the image
        NoReply, // no "k" within the limit (other bytes do not count as a reply)
        DeviceGone, // the line hung up: unplugged or switched off
        WriteFailed, // the operating system did not take a write within its limit
        Interrupted, // interrupt() was called; stopped after the frame on the line
        // A "k" that nothing on the line could have caused: sooner than the command or frame
        // could have crossed, or a second one while nothing was on the line. The device took
        // something other than what was counted.
        UnexpectedReply,
    };
    Q_ENUM(Outcome)

    struct Result
    {
        Outcome outcome = Outcome::NoReply;
        int framesConfirmed = 0; // frames the device answered with "k"
        int framesSent = 0; // frames that went out completely
        int blockTotal = 0; // frames the run had to send
        int otherReplies = 0; // reply bytes other than "k", ignored
        qint64 elapsedMs = 0; // from start() until the run ended
        // Per confirmed frame, in order: how long after its frame's line time (from the
        // moment it was handed to the system) the "k" was in hand, in ms. What a slow adapter
        // or device adds to every frame.
        std::vector<float> replyMs;

        float medianReplyMs() const { return replyMsPercentile(50); }
        float p90ReplyMs() const { return replyMsPercentile(90); }
        // The value that `percent` of replyMs do not exceed (nearest rank); 0 without any.
        float replyMsPercentile(int percent) const;
        // Why an aborted run could not set its restart mark again at the end; empty when it
        // could (or the run needed none). Worded with RestartMarks::notStoredText.
        QString markNotStored;
    };

    // Why the last start() returned false.
    enum class Refusal {
        None,
        Running, // a run goes on
        NoPort, // no modem, or it is not open
        ImageLength, // the device cannot take an image of that length
        NeedsRestart, // the device is marked as needing a restart
        MarkNotStored, // its restart mark could not be stored: nothing was sent
    };
    Q_ENUM(Refusal)

    explicit FlashWriter(QObject *parent = nullptr);
    // Interrupts a running exchange and waits for it to stop (a frame on the line is finished,
    // the device is marked). finished is not emitted then.
    ~FlashWriter() override;

    // Shorter limits are for tests; the program runs with the defaults.
    void setTimeLimits(const FlashTimeLimits &limits);
    FlashTimeLimits timeLimits() const { return limits; }

    // Starts a run of image[0 .. imageLength] (imageLength is the last address, -1 for an
    // empty image) and returns at once. Refuses, with false and nothing sent, while a run goes
    // on, without an open modem, for an imageLength the device cannot take (above 0xFBFF, or
    // beyond the image) and for a device file marked as needing a restart. Takes a copy of the
    // image. Until finished, nobody else may touch the modem. deviceFile names the device for
    // the restart mark (Modem::deviceFileFor of its port); a mark that cannot be stored refuses
    // the run too.
    bool start(Modem *modem, const QString &deviceFile, const std::vector<quint8> &image,
               int imageLength);
    Refusal lastRefusal() const { return refusal; }
    // For MarkNotStored: why (worded with RestartMarks::notStoredText); empty otherwise.
    QString lastRefusalReason() const { return refusalReason; }
    // Asks the run to stop after the frame on the line (and at once while it waits for a
    // reply). Safe from any thread; finished follows with Interrupted unless the run had
    // already ended.
    void interrupt();
    // From start() until finished has been emitted.
    bool isRunning() const { return running; }

    // Whether a run of this imageLength would be accepted, for callers that want to say why.
    static bool acceptsImageLength(int imageLength);

signals:
    // After the device answered the write command (0) and after each confirmed frame.
    void progress(int framesConfirmed, int blockTotal);
    void finished(const FlashWriter::Result &result);

private:
    struct Run;
    void exchange(Run &run);
    Outcome awaitReply(Run &run, FlashTransfer &transfer, Result &result,
                       const QElapsedTimer &sinceRelease, bool &progressDue);
    void postProgress(int confirmed, int total);
    void finishRun(Run &run, const FlashTransfer &transfer, Outcome outcome, Result &result);
    void deliverFinished(const Result &result);

    FlashTimeLimits limits;
    std::thread worker;
    std::atomic<bool> stopRequested { false };
    bool running = false;
    Refusal refusal = Refusal::None;
    QString refusalReason;
};

Q_DECLARE_METATYPE(FlashWriter::Result)

#endif // KORVIX_FLASHWRITER_H
