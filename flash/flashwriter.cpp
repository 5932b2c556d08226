#include "flashwriter.h"

#include "modem.h"
#include "restartmarks.h"

#include <QElapsedTimer>
#include <QMetaObject>

#include <algorithm>

namespace {
// What the drain before the write command reads at most: a babbling device must not keep the
// run from starting for ever.
constexpr int drainLimit = 64 * 1024;
// What is read at most when a reply limit runs out, looking for a "k" that arrived in time
// but was not looked at yet.
constexpr int expirySweepLimit = 4096;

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

    // Reply bytes read from the port but not yet handed to the transfer, in arrival order.
    unsigned char input[256];
    int inputStart = 0;
    int inputEnd = 0;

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
        return inputEnd;
    }
};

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

QString FlashWriter::describe(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Written:
        return QStringLiteral("written and confirmed");
    case Outcome::NoReply:
        return QStringLiteral("the device did not answer in time");
    case Outcome::DeviceGone:
        return QStringLiteral("the device went away");
    case Outcome::WriteFailed:
        return QStringLiteral("the device did not take the data in time");
    case Outcome::Interrupted:
        return QStringLiteral("interrupted");
    }
    return QString();
}

bool FlashWriter::start(Modem *modem, const QString &deviceFile, const std::vector<quint8> &image,
                        int imageLength)
{
    if (running || !modem || !modem->isOpen())
        return false;
    auto run = std::make_unique<Run>();
    run->image.assign(image.begin(), image.end());
    const FlashTransfer check(run->image.data(), int(run->image.size()), imageLength);
    if (check.state() == FlashTransfer::State::Refused)
        return false;
    if (!deviceFile.isEmpty() && RestartMarks::isMarked(deviceFile))
        return false;

    run->modem = modem;
    run->deviceFile = deviceFile;
    run->imageLength = imageLength;
    run->limits = limits;
    run->clock.start();

    // Marked for the time of the run: should this program die half way (killed, a crash, the
    // machine switched off), the device is left inside a frame, and no later run of either
    // program may talk to it before it was restarted.
    RestartMarks::mark(deviceFile);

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
    const int writeLimitMs = int(run.limits.write.count());

    // A failed write on a line that has hung up means the device went away.
    const auto writeFailure = [&] {
        return modem->waitForInput(0) == Modem::WaitResult::Failed ? Outcome::DeviceGone
                                                                   : Outcome::WriteFailed;
    };

    // Waits for the next reply byte until `limitMs` after `since`.
    const auto nextReply
        = [&](const QElapsedTimer &since, qint64 limitMs, unsigned char &byte) -> Wait {
        int sweep = expirySweepLimit;
        for (;;) {
            if (stopRequested)
                return Wait::Interrupted;
            const qint64 left = limitMs - since.elapsed();
            if (left <= 0) {
                // The writer may have been held up itself (a loaded machine, a stopped
                // process): a reply that is waiting now came in time. Only what is there
                // counts, so a babbling device cannot keep the run going past the limit.
                if (run.takeByte(byte))
                    return Wait::Received;
                if (sweep > 0 && run.fill() > 0) {
                    sweep -= run.inputEnd;
                    continue;
                }
                return Wait::TimedOut;
            }
            if (run.takeByte(byte))
                return Wait::Received;
            if (run.fill() > 0)
                continue;
            const int slice = int(std::min<qint64>(left, FlashProtocol::waitSlice.count()));
            if (modem->waitForInput(slice) == Modem::WaitResult::Failed)
                return Wait::DeviceGone;
        }
    };

    const auto postProgress = [this](int confirmed, int total) {
        QMetaObject::invokeMethod(
            this, [this, confirmed, total] { emit progress(confirmed, total); },
            Qt::QueuedConnection);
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
    // Drain before the command goes out, never after: a quick device may answer the command
    // before we look, and its first "k" must not be thrown away with stale input.
    {
        unsigned char stale[256];
        int drained = 0;
        for (int got; drained < drainLimit && (got = modem->readData(stale, sizeof stale)) > 0;)
            drained += got;
    }
    if (!modem->writeText(FlashProtocol::writeCommand, writeLimitMs))
        outcome = writeFailure();
    // The limit runs from the command or the last frame (once the system has taken it) until
    // the "k" that answers it; other bytes are counted but do not buy the device more time.
    QElapsedTimer sinceRelease;
    sinceRelease.start();

    while (outcome == Outcome::Written) {
        if (transfer.state() == FlashTransfer::State::Finished) {
            const auto &marker = FlashProtocol::endMarker;
            if (!modem->writeData(marker.data(), int(marker.size()), writeLimitMs))
                outcome = writeFailure();
            flushProgress();
            break;
        }
        if (transfer.state() == FlashTransfer::State::FrameDue) {
            if (stopRequested) {
                outcome = Outcome::Interrupted;
                break;
            }
            const FlashTransfer::Frame frame = transfer.takeFrame();
            const bool sent = modem->writeData(frame.data(), int(frame.size()), writeLimitMs);
            flushProgress();
            if (!sent) {
                outcome = writeFailure();
                break;
            }
            result.framesSent = transfer.framesSent();
            sinceRelease.restart();
            continue;
        }
        const auto limit = transfer.awaitingFirstReply() ? run.limits.firstReply : run.limits.reply;
        unsigned char byte = 0;
        switch (nextReply(sinceRelease, limit.count(), byte)) {
        case Wait::Received:
            break;
        case Wait::TimedOut:
            outcome = Outcome::NoReply;
            continue;
        case Wait::DeviceGone:
            outcome = Outcome::DeviceGone;
            continue;
        case Wait::Interrupted:
            outcome = Outcome::Interrupted;
            continue;
        }
        const int confirmedBefore = transfer.framesConfirmed();
        const bool first = transfer.awaitingFirstReply();
        transfer.takeReply(byte);
        if (byte != FlashProtocol::releaseByte)
            ++result.otherReplies;
        else if (first || transfer.framesConfirmed() != confirmedBefore)
            progressDue = true;
    }
    flushProgress();

    result.outcome = outcome;
    result.framesConfirmed = transfer.framesConfirmed();
    result.framesSent = transfer.framesSent();
    result.elapsedMs = run.clock.elapsed();
    // After an abort the boot loader is somewhere inside the write and takes whatever comes
    // next as frame data: the mark stays, and nothing may be sent to it before a restart. A
    // written device is whole again; one that went away restarts when it comes back.
    if (outcome == Outcome::Written || outcome == Outcome::DeviceGone)
        RestartMarks::clear(run.deviceFile);

    QMetaObject::invokeMethod(
        this, [this, result] { deliverFinished(result); }, Qt::QueuedConnection);
}
