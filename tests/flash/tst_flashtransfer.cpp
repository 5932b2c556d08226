// The flash write exchange without a port: block totals, frame bytes, the reply machine and
// the guards on imageLength.

#include "flashtransfer.h"

#include <QtTest>

#include <climits>
#include <vector>

namespace {
constexpr int imageSize = 65000;

// Entries with bits above the low 8 set, so that a frame sending more (or other) than the low
// byte shows; the values differ from address to address.
std::vector<int> patternImage()
{
    std::vector<int> image(imageSize);
    for (int i = 0; i < imageSize; ++i)
        image[i] = ((i * 7 + i / 256) & 0xFF) | ((i % 3) << 8);
    return image;
}

// Runs a transfer against a device that answers nothing but "k"; returns the frames in order.
std::vector<FlashTransfer::Frame> runWithKOnly(FlashTransfer &transfer)
{
    std::vector<FlashTransfer::Frame> frames;
    while (transfer.state() == FlashTransfer::State::AwaitingReply) {
        transfer.takeReply('k');
        if (transfer.state() != FlashTransfer::State::FrameDue)
            break;
        frames.push_back(transfer.takeFrame());
    }
    return frames;
}
} // namespace

class FlashTransferTest : public QObject
{
    Q_OBJECT

private slots:
    void framesForImageLength_data();
    void framesForImageLength();
    void frameBytes_data();
    void frameBytes();
    void replyBytes_data();
    void replyBytes();
    void refusedImageLength_data();
    void refusedImageLength();
    void outOfTurnCallsChangeNothing();
    void unexpectedReplies_data();
    void unexpectedReplies();
    void lineTimes_data();
    void lineTimes();
};

void FlashTransferTest::framesForImageLength_data()
{
    QTest::addColumn<int>("imageLength");
    QTest::addColumn<int>("blockTotal");
    QTest::addColumn<int>("lastAddress");

    // lastAddress -1: no frame at all, the end marker follows the device's answer to the write
    // command.
    QTest::newRow("-1: empty record at 0") << -1 << 1 << -1;
    QTest::newRow("0") << 0 << 1 << 0;
    QTest::newRow("35") << 35 << 1 << 0;
    QTest::newRow("63: one full frame") << 63 << 1 << 0;
    QTest::newRow("64: one byte into the second") << 64 << 2 << 64;
    QTest::newRow("127") << 127 << 2 << 64;
    QTest::newRow("128") << 128 << 3 << 128;
    QTest::newRow("320") << 320 << 6 << 320;
    QTest::newRow("4096") << 4096 << 65 << 4096;
    QTest::newRow("64511: the highest") << 64511 << 1008 << 64448;
}

void FlashTransferTest::framesForImageLength()
{
    QFETCH(int, imageLength);
    QFETCH(int, blockTotal);
    QFETCH(int, lastAddress);

    const std::vector<int> image = patternImage();
    FlashTransfer transfer(image.data(), imageSize, imageLength);
    QCOMPARE(FlashTransfer::blockTotal(imageLength), blockTotal);
    QCOMPARE(transfer.blockTotal(), blockTotal);
    QVERIFY(transfer.awaitingFirstReply());

    const std::vector<FlashTransfer::Frame> frames = runWithKOnly(transfer);
    QCOMPARE(transfer.state(), FlashTransfer::State::Finished);
    const int expectedFrames = lastAddress < 0 ? 0 : lastAddress / 64 + 1;
    QCOMPARE(int(frames.size()), expectedFrames);
    QCOMPARE(transfer.framesSent(), expectedFrames);
    QCOMPARE(transfer.framesConfirmed(), expectedFrames);
    // One "k" for the write command and one for every frame, the last one included.
    QCOMPARE(transfer.replyCount(), expectedFrames + 1);

    // Every frame at the next multiple of 64, carrying the low bytes of its 64 entries; the
    // last one holds the entry at imageLength and the entries after it as they stand.
    for (int n = 0; n < expectedFrames; ++n) {
        const FlashTransfer::Frame &frame = frames[n];
        const int address = n * 64;
        QCOMPARE(frame[0] | (frame[1] << 8), address);
        for (int i = 0; i < 64; ++i) {
            if (frame[2 + i] != (image[address + i] & 0xFF))
                QFAIL(qPrintable(QString("frame %1, byte %2").arg(n).arg(i)));
        }
    }
}

void FlashTransferTest::frameBytes_data()
{
    QTest::addColumn<int>("position");
    QTest::addColumn<QByteArray>("head"); // address bytes and the first image byte

    QTest::newRow("0") << 0 << QByteArray::fromHex("0000");
    QTest::newRow("64") << 64 << QByteArray::fromHex("4000");
    QTest::newRow("320") << 320 << QByteArray::fromHex("4001");
    QTest::newRow("4096") << 4096 << QByteArray::fromHex("0010");
    QTest::newRow("64448: the last") << 64448 << QByteArray::fromHex("C0FB");
}

void FlashTransferTest::frameBytes()
{
    QFETCH(int, position);
    QFETCH(QByteArray, head);

    // Entries of -1 and 0x1FE send FF and FE: only the low 8 bits go out.
    std::vector<int> image(imageSize, 255);
    image[position] = -1;
    image[position + 1] = 0x1FE;
    image[position + 63] = 0x12345;
    image[position + 64] = 0x11; // the next frame's, never in this one

    const FlashTransfer::Frame frame = FlashTransfer::buildFrame(image.data(), position);
    QCOMPARE(int(frame.size()), 66);
    QCOMPARE(int(frame[0]), int(quint8(head[0])));
    QCOMPARE(int(frame[1]), int(quint8(head[1])));
    QCOMPARE(int(frame[2]), 0xFF);
    QCOMPARE(int(frame[3]), 0xFE);
    QCOMPARE(int(frame[4]), 0xFF);
    QCOMPARE(int(frame[65]), 0x45);
}

void FlashTransferTest::replyBytes_data()
{
    QTest::addColumn<int>("imageLength");
    QTest::addColumn<QByteArray>("replies");
    QTest::addColumn<int>("replyCount");
    QTest::addColumn<int>("framesSent");
    QTest::addColumn<int>("framesConfirmed");
    QTest::addColumn<bool>("finished");

    QTest::newRow("k, one frame, k") << 35 << QByteArray("kk") << 2 << 1 << 1 << true;
    QTest::newRow("other byte first") << 35 << QByteArray("?kk") << 3 << 1 << 1 << true;
    QTest::newRow("only other bytes") << 35 << QByteArray("K?\xff\x00", 4) << 4 << 0 << 0 << false;
    QTest::newRow("stray bytes between frames")
        << 100 << QByteArray("kxykk") << 5 << 2 << 2 << true;
    // The end marker waits for the "k" of the last frame.
    QTest::newRow("last frame unanswered") << 35 << QByteArray("k") << 1 << 1 << 0 << false;
    QTest::newRow("last frame rejected") << 100 << QByteArray("kk?") << 3 << 2 << 1 << false;
    QTest::newRow("one k short") << 128 << QByteArray("kkk") << 3 << 3 << 2 << false;
    QTest::newRow("empty image, command answered") << -1 << QByteArray("k") << 1 << 0 << 0 << true;
    QTest::newRow("empty image, no answer") << -1 << QByteArray("") << 0 << 0 << 0 << false;
}

void FlashTransferTest::replyBytes()
{
    QFETCH(int, imageLength);
    QFETCH(QByteArray, replies);
    QFETCH(int, replyCount);
    QFETCH(int, framesSent);
    QFETCH(int, framesConfirmed);
    QFETCH(bool, finished);

    const std::vector<int> image = patternImage();
    FlashTransfer transfer(image.data(), imageSize, imageLength);
    for (const char byte : replies) {
        QCOMPARE(transfer.state(), FlashTransfer::State::AwaitingReply);
        transfer.takeReply(static_cast<unsigned char>(byte));
        // A frame (or the end marker) is due exactly after a "k", never after another byte.
        QCOMPARE(transfer.state() != FlashTransfer::State::AwaitingReply, byte == 'k');
        if (transfer.state() == FlashTransfer::State::FrameDue)
            transfer.takeFrame();
    }
    QCOMPARE(transfer.replyCount(), replyCount);
    QCOMPARE(transfer.framesSent(), framesSent);
    QCOMPARE(transfer.framesConfirmed(), framesConfirmed);
    QCOMPARE(transfer.sendPosition(), framesSent * 64);
    QCOMPARE(transfer.state() == FlashTransfer::State::Finished, finished);
    // Only the wait before the first frame gets the long limit.
    QCOMPARE(transfer.awaitingFirstReply(), !finished && framesSent == 0);
}

void FlashTransferTest::refusedImageLength_data()
{
    QTest::addColumn<int>("imageLength");
    QTest::addColumn<int>("imageSize");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("64511 accepted") << 64511 << imageSize << true;
    QTest::newRow("-1 accepted") << -1 << imageSize << true;
    QTest::newRow("64512: into the boot loader") << 64512 << imageSize << false;
    QTest::newRow("64959: last frame still inside the image") << 64959 << imageSize << false;
    QTest::newRow("64960: last frame beyond the image") << 64960 << imageSize << false;
    QTest::newRow("INT_MAX") << INT_MAX << imageSize << false;
    QTest::newRow("-2") << -2 << imageSize << false;
    QTest::newRow("INT_MIN") << INT_MIN << imageSize << false;
    QTest::newRow("image too small for the last frame") << 100 << 127 << false;
    QTest::newRow("image just large enough") << 100 << 128 << true;
}

void FlashTransferTest::refusedImageLength()
{
    QFETCH(int, imageLength);
    QFETCH(int, imageSize);
    QFETCH(bool, accepted);

    const std::vector<int> image = patternImage();
    FlashTransfer transfer(image.data(), imageSize, imageLength);
    QCOMPARE(transfer.state() != FlashTransfer::State::Refused, accepted);
    if (accepted)
        return;
    // A refused run hands out nothing, whatever the device sends.
    transfer.takeReply('k');
    QCOMPARE(transfer.state(), FlashTransfer::State::Refused);
    const FlashTransfer::Frame frame = transfer.takeFrame();
    QCOMPARE(frame, FlashTransfer::Frame {});
    QCOMPARE(transfer.framesSent(), 0);
    QCOMPARE(transfer.replyCount(), 0);
}

void FlashTransferTest::outOfTurnCallsChangeNothing()
{
    const std::vector<int> image = patternImage();
    FlashTransfer transfer(image.data(), imageSize, 100);

    // No frame before a "k".
    transfer.takeFrame();
    QCOMPARE(transfer.framesSent(), 0);
    QCOMPARE(transfer.sendPosition(), 0);

    // Other bytes while a frame is due change nothing.
    transfer.takeReply('k');
    transfer.takeReply('?');
    QCOMPARE(transfer.replyCount(), 2);
    QCOMPARE(transfer.state(), FlashTransfer::State::FrameDue);
}

void FlashTransferTest::unexpectedReplies_data()
{
    QTest::addColumn<int>("imageLength");
    // Reply bytes in order; '!' stands for a "k" that came sooner than what is on the line
    // could have crossed it.
    QTest::addColumn<QByteArray>("replies");
    QTest::addColumn<int>("framesConfirmed");
    QTest::addColumn<int>("unexpectedAt"); // index of the byte that ends the run; -1: none

    QTest::newRow("in time throughout") << 100 << QByteArray("k?kk") << 2 << -1;
    QTest::newRow("command answered too soon") << 100 << QByteArray("!") << 0 << 0;
    QTest::newRow("frame answered too soon") << 100 << QByteArray("kk!") << 1 << 2;
    // Two "k" in a row: the second came while the next frame was due, before it went out.
    QTest::newRow("second k for the command") << 100 << QByteArray("kK") << 0 << 1;
    QTest::newRow("second k for a frame") << 100 << QByteArray("kkK") << 1 << 2;
    QTest::newRow("second k for the last frame") << 35 << QByteArray("kkK") << 1 << 2;
    QTest::newRow("nothing is taken after the fault") << 100 << QByteArray("!kkk") << 0 << 0;
}

void FlashTransferTest::unexpectedReplies()
{
    QFETCH(int, imageLength);
    QFETCH(QByteArray, replies);
    QFETCH(int, framesConfirmed);
    QFETCH(int, unexpectedAt);

    const std::vector<int> image = patternImage();
    FlashTransfer transfer(image.data(), imageSize, imageLength);
    for (int i = 0; i < replies.size(); ++i) {
        const char byte = replies[i];
        // 'K' is a "k" taken without a frame sent for the one before it.
        if (byte != 'K' && transfer.state() == FlashTransfer::State::FrameDue)
            transfer.takeFrame();
        const unsigned char reply = byte == '!' || byte == 'K' ? 'k' : byte;
        transfer.takeReply(reply, byte != '!');
        const bool unexpected = transfer.state() == FlashTransfer::State::UnexpectedReply;
        QCOMPARE(unexpected, unexpectedAt >= 0 && i >= unexpectedAt);
    }
    QCOMPARE(transfer.framesConfirmed(), framesConfirmed);
    // A run that ended so sends nothing more.
    const int sent = transfer.framesSent();
    transfer.takeFrame();
    if (unexpectedAt >= 0)
        QCOMPARE(transfer.framesSent(), sent);
}

void FlashTransferTest::lineTimes_data()
{
    QTest::addColumn<int>("bytes");
    QTest::addColumn<int>("lineRate");
    QTest::addColumn<qint64>("lineNs");
    QTest::addColumn<qint64>("earliestNs");

    // 10 bits a byte; a reply may come 3% sooner for an adapter's fast clock.
    QTest::newRow("frame at 9600") << 66 << 9600 << qint64(68'750'000) << qint64(66'687'500);
    QTest::newRow("command at 9600") << 8 << 9600 << qint64(8'333'333) << qint64(8'083'333);
    QTest::newRow("frame at 115200") << 66 << 115200 << qint64(5'729'166) << qint64(5'557'291);
    QTest::newRow("rate 0 is the device's") << 66 << 0 << qint64(68'750'000) << qint64(66'687'500);
}

void FlashTransferTest::lineTimes()
{
    QFETCH(int, bytes);
    QFETCH(int, lineRate);
    QFETCH(qint64, lineNs);
    QFETCH(qint64, earliestNs);

    QCOMPARE(qint64(FlashTransfer::lineTime(bytes, lineRate).count()), lineNs);
    QCOMPARE(qint64(FlashTransfer::earliestReply(bytes, lineRate).count()), earliestNs);
}

QTEST_GUILESS_MAIN(FlashTransferTest)
#include "tst_flashtransfer.moc"
