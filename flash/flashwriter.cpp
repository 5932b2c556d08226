#include "flashwriter.h"

#include "modem.h"
#include "restartmarks.h"

#include <QElapsedTimer>
#include <QMetaObject>

#include <algorithm>
#include <chrono>

namespace {
// What the drain before the write command reads at most: a babbling device must not keep the
// run from starting for ever.
constexpr int drainLimit = 64 * 1024;
// What is read at most when a reply limit runs out, looking for a "k" that arrived in time
// but was not looked at yet.
constexpr int expirySweepLimit = 4096;

using Clock = std::chrono::steady_clock;

enum class Wait { Received, TimedOut, DeviceGone, Interrupted };
} // namespace

struct FlashWriter::Run
{
    Modem *modem = nullptr;
    QString deviceFile;
    std::vector<int> image;
    int imageLength = -1;
    FlashTimeLimits limits;
    QElapsedTimer clock;

    // Reply bytes read from the port but not yet handed to the transfer, in arrival order,
    // and when they were read: none of them was in hand sooner.
    unsigned char input[256];
    int inputStart = 0;
    int inputEnd = 0;
    Clock::time_point filledAt;

    // The line's rate for the timing check, and for what is on the line now: the earliest a
    // reply to it can be in hand, and when its last byte is due at the device.
    int lineRate = Korvix::lineRate;
    Clock::time_point replyEarliest;
    Clock::time_point lineEnd;

    void handedOver(Clock::time_point at, int bytes)
    {
        replyEarliest = at + FlashTransfer::earliestReply(bytes, lineRate);
        lineEnd = at + FlashTransfer::lineTime(bytes, lineRate);
    }

    bool takeByte(unsigned char &byte)
    {
        if (inputStart == inputEnd)
            return false;
        byte = input[inputStart++];
        return true;
    }
    int fill()
    {
        inputStart = 0;
        inputEnd = modem->readData(input, int(sizeof input));
        filledAt = Clock::now();
        return inputEnd;
    }
    void drain();
    Wait nextReply(const std::atomic<bool> &stop, const QElapsedTimer &since, qint64 limitMs,
                   unsigned char &byte);
    bool nothingAwaited(FlashTransfer &transfer, Result &result);
};

void FlashWriter::Run::drain()
{
    // Before the command goes out, never after: a quick device may answer the command before
    // we look, and its first "k" must not be thrown away with stale input. What the system
    // holds goes at once; what comes in meanwhile is read away, within a bound.
    modem->discardInput();
    unsigned char stale[256];
    int drained = 0;
    for (int got; drained < drainLimit && (got = modem->readData(stale, sizeof stale)) > 0;)
        drained += got;
}

// Waits for the next reply byte until `limitMs` after `since`.
Wait FlashWriter::Run::nextReply(const std::atomic<bool> &stop, const QElapsedTimer &since,
                                 qint64 limitMs, unsigned char &byte)
{
    int sweep = expirySweepLimit;
    for (;;) {
        if (stop)
            return Wait::Interrupted;
        const qint64 left = limitMs - since.elapsed();
        if (left <= 0) {
            // The writer may have been held up itself (a loaded machine, a stopped process):
            // a reply that is waiting now came in time. Only what is there counts, so a
            // babbling device cannot keep the run going past the limit.
            if (takeByte(byte))
                return Wait::Received;
            if (sweep > 0 && fill() > 0) {
                sweep -= inputEnd;
                continue;
            }
            return Wait::TimedOut;
        }
        if (takeByte(byte))
            return Wait::Received;
        if (fill() > 0)
            continue;
        const int slice = int(std::min<qint64>(left, FlashProtocol::waitSlice.count()));
        if (modem->waitForInput(slice) == Modem::WaitResult::Failed)
            return Wait::DeviceGone;
    }
}

// Before a frame or the end marker goes out nothing is on the line to answer: whatever has
// come since the awaited "k" (and one look at the port) is handed over, and a "k" among it
// ends the run. False then.
bool FlashWriter::Run::nothingAwaited(FlashTransfer &transfer, Result &result)
{
    for (bool looked = false;; looked = true) {
        unsigned char byte = 0;
        while (takeByte(byte)) {
            transfer.takeReply(byte);
            if (byte != FlashProtocol::releaseByte)
                ++result.otherReplies;
        }
        if (transfer.state() == FlashTransfer::State::UnexpectedReply)
            return false;
        if (looked || fill() == 0)
            return true;
    }
}

float FlashWriter::Result::replyMsPercentile(int percent) const
{
    if (replyMs.empty())
        return 0;
    std::vector<float> sorted = replyMs;
    const std::size_t rank = (sorted.size() * std::size_t(std::clamp(percent, 0, 100)) + 99) / 100;
    const std::size_t index = rank == 0 ? 0 : rank - 1;
    std::nth_element(sorted.begin(), sorted.begin() + std::ptrdiff_t(index), sorted.end());
    return sorted[index];
}

FlashWriter::FlashWriter(QObject *parent)
    : QObject(parent)
{
    qRegisterMetaType<FlashWriter::Result>();
}

FlashWriter::~FlashWriter()
{
    if (worker.joinable()) {
        stopRequested = true;
        worker.join();
    }
}

void FlashWriter::setTimeLimits(const FlashTimeLimits &newLimits)
{
    limits = newLimits;
}

bool FlashWriter::acceptsImageLength(int imageLength)
{
    return FlashTransfer::acceptsImageLength(imageLength);
}

bool FlashWriter::start(Modem *modem, const QString &deviceFile, const std::vector<quint8> &image,
                        int imageLength)
{
    refusalReason.clear();
    refusal = Refusal::Running;
    if (running)
        return false;
    refusal = Refusal::NoPort;
    if (!modem || !modem->isOpen())
        return false;
    auto run = std::make_unique<Run>();
    run->image.assign(image.begin(), image.end());
    const FlashTransfer check(run->image.data(), int(run->image.size()), imageLength);
    refusal = Refusal::ImageLength;
    if (check.state() == FlashTransfer::State::Refused)
        return false;
    refusal = Refusal::NeedsRestart;
    if (!deviceFile.isEmpty() && RestartMarks::isMarked(deviceFile))
        return false;
    // Marked for the time of the run: should this program die half way (killed, a crash, the
    // machine switched off), the device is left inside a frame, and no later run of either
    // program may talk to it before it was restarted. Without the mark, nothing is sent.
    if (!RestartMarks::mark(deviceFile, &refusalReason)) {
        refusal = Refusal::MarkNotStored;
        return false;
    }
    refusal = Refusal::None;

    run->modem = modem;
    run->deviceFile = deviceFile;
    run->imageLength = imageLength;
    run->limits = limits;
    run->clock.start();

    if (worker.joinable())
        worker.join(); // a finished run whose result is still on its way
    stopRequested = false;
    running = true;
    worker = std::thread([this, run = std::shared_ptr<Run>(std::move(run))] { exchange(*run); });
    return true;
}

void FlashWriter::interrupt()
{
    stopRequested = true;
}

void FlashWriter::deliverFinished(const Result &result)
{
    if (worker.joinable())
        worker.join(); // its last act was to post this
    running = false;
    emit finished(result);
}

void FlashWriter::exchange(Run &run)
{
    Modem *modem = run.modem;
    FlashTransfer transfer(run.image.data(), int(run.image.size()), run.imageLength);
    Result result;
    result.blockTotal = transfer.blockTotal();
    result.replyMs.reserve(std::size_t(std::max(result.blockTotal, 0)));
    const int writeLimitMs = int(run.limits.write.count());
    run.lineRate = run.limits.lineRate > 0 ? run.limits.lineRate : modem->baudRate();

    // A failed write on a line that has hung up means the device went away.
    const auto writeFailure = [&] {
        return modem->waitForInput(0) == Modem::WaitResult::Failed ? Outcome::DeviceGone
                                                                   : Outcome::WriteFailed;
    };
    // Progress waits until the next frame is on its way: the device's time is not spent on
    // waking the owner's thread.
    bool progressDue = false;
    const auto flushProgress = [&] {
        if (progressDue)
            postProgress(transfer.framesConfirmed(), transfer.blockTotal());
        progressDue = false;
    };

    Outcome outcome = Outcome::Written;
    run.drain();
    const Clock::time_point commandAt = Clock::now();
    if (!modem->writeText(FlashProtocol::writeCommand, writeLimitMs))
        outcome = writeFailure();
    run.handedOver(commandAt, int(sizeof FlashProtocol::writeCommand) - 1);
    // The limit runs from the command or the last frame (once the system has taken it) until
    // the "k" that answers it; other bytes are counted but do not buy the device more time.
    QElapsedTimer sinceRelease;
    sinceRelease.start();

    while (outcome == Outcome::Written) {
        const FlashTransfer::State state = transfer.state();
        if (state == FlashTransfer::State::AwaitingReply) {
            outcome = awaitReply(run, transfer, result, sinceRelease, progressDue);
            continue;
        }
        if (state != FlashTransfer::State::Finished && state != FlashTransfer::State::FrameDue)
            break; // cannot happen: the loop ends with the outcome of the reply that led here
        if (state == FlashTransfer::State::FrameDue && stopRequested) {
            outcome = Outcome::Interrupted;
            break;
        }
        // The next frame goes out the moment its "k" is in; only a look at what else came.
        if (!run.nothingAwaited(transfer, result)) {
            outcome = Outcome::UnexpectedReply;
            break;
        }
        if (state == FlashTransfer::State::Finished) {
            const auto &marker = FlashProtocol::endMarker;
            if (!modem->writeData(marker.data(), int(marker.size()), writeLimitMs))
                outcome = writeFailure();
            break;
        }
        const FlashTransfer::Frame frame = transfer.takeFrame();
        const Clock::time_point handedAt = Clock::now();
        const bool sent = modem->writeData(frame.data(), int(frame.size()), writeLimitMs);
        flushProgress();
        if (!sent) {
            outcome = writeFailure();
            break;
        }
        run.handedOver(handedAt, int(frame.size()));
        result.framesSent = transfer.framesSent();
        sinceRelease.restart();
    }
    flushProgress();
    finishRun(run, transfer, outcome, result);
}

// One reply byte, or the reason none came; Written while the run goes on.
FlashWriter::Outcome FlashWriter::awaitReply(Run &run, FlashTransfer &transfer, Result &result,
                                             const QElapsedTimer &sinceRelease, bool &progressDue)
{
    const auto limit = transfer.awaitingFirstReply() ? run.limits.firstReply : run.limits.reply;
    unsigned char byte = 0;
    switch (run.nextReply(stopRequested, sinceRelease, limit.count(), byte)) {
    case Wait::Received:
        break;
    case Wait::TimedOut:
        return Outcome::NoReply;
    case Wait::DeviceGone:
        return Outcome::DeviceGone;
    case Wait::Interrupted:
        return Outcome::Interrupted;
    }
    const int confirmedBefore = transfer.framesConfirmed();
    const bool first = transfer.awaitingFirstReply();
    transfer.takeReply(byte, run.filledAt >= run.replyEarliest);
    if (transfer.state() == FlashTransfer::State::UnexpectedReply)
        return Outcome::UnexpectedReply;
    if (byte != FlashProtocol::releaseByte) {
        ++result.otherReplies;
    } else if (transfer.framesConfirmed() != confirmedBefore) {
        const std::chrono::duration<float, std::milli> beyondLine = run.filledAt - run.lineEnd;
        result.replyMs.push_back(std::max(beyondLine.count(), 0.0f));
        progressDue = true;
    } else if (first) {
        progressDue = true;
    }
    return Outcome::Written;
}

void FlashWriter::postProgress(int confirmed, int total)
{
    QMetaObject::invokeMethod(
        this, [this, confirmed, total] { emit progress(confirmed, total); }, Qt::QueuedConnection);
}

void FlashWriter::finishRun(Run &run, const FlashTransfer &transfer, Outcome outcome,
                            Result &result)
{
    result.outcome = outcome;
    result.framesConfirmed = transfer.framesConfirmed();
    result.framesSent = transfer.framesSent();
    result.elapsedMs = run.clock.elapsed();
    // After an abort the boot loader is somewhere inside the write and takes whatever comes
    // next as frame data: the mark stays, and nothing may be sent to it before a restart. It
    // is set again, for whoever took it off during the run (a confirmation given too early).
    // A written device is whole again; one that went away restarts when it comes back.
    if (outcome == Outcome::Written || outcome == Outcome::DeviceGone) {
        RestartMarks::clear(run.deviceFile);
    } else {
        RestartMarks::mark(run.deviceFile, &result.markNotStored);
    }

    QMetaObject::invokeMethod(
        this, [this, result] { deliverFinished(result); }, Qt::QueuedConnection);
}
