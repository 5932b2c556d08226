#include "flashtransfer.h"

#include <algorithm>

bool FlashTransfer::acceptsImageLength(int imageLength)
{
    // -1 is what a HEX file with an empty record at address 0 leaves: a run of no frames.
    return imageLength >= -1 && imageLength <= FlashProtocol::highestImageLength;
}

int FlashTransfer::blockTotal(int imageLength)
{
    return imageLength / FlashProtocol::frameDataSize + 1;
}

FlashTransfer::Frame FlashTransfer::buildFrame(const int *image, int position)
{
    Frame frame;
    frame[0] = static_cast<unsigned char>(position & 0xFF);
    frame[1] = static_cast<unsigned char>((position >> 8) & 0xFF);
    for (int i = 0; i < FlashProtocol::frameDataSize; ++i)
        frame[2 + i] = static_cast<unsigned char>(image[position + i] & 0xFF);
    return frame;
}

FlashTransfer::FlashTransfer(const int *image, int imageSize, int imageLength)
    : image(image)
    , imageLength(imageLength)
    , total(blockTotal(imageLength))
{
    // The last frame starts at the multiple of 64 at or below imageLength and reads 64 entries
    // from there, past imageLength itself.
    const int lastFrameStart = imageLength < 0
        ? 0
        : imageLength / FlashProtocol::frameDataSize * FlashProtocol::frameDataSize;
    const bool inside
        = imageLength < 0 || lastFrameStart + FlashProtocol::frameDataSize <= imageSize;
    if (!image || !acceptsImageLength(imageLength) || !inside) {
        currentState = State::Refused;
        return;
    }
}

std::chrono::nanoseconds FlashTransfer::lineTime(int bytes, int lineRate)
{
    const long long rate = lineRate > 0 ? lineRate : Korvix::lineRate;
    return std::chrono::nanoseconds(std::max(bytes, 0) * FlashProtocol::bitsPerByte
                                    * 1'000'000'000LL / rate);
}

std::chrono::nanoseconds FlashTransfer::earliestReply(int bytes, int lineRate)
{
    return lineTime(bytes, lineRate) * (1000 - FlashProtocol::clockTolerancePerMille) / 1000;
}

void FlashTransfer::takeReply(unsigned char byte, bool inTime)
{
    if (currentState == State::Refused || currentState == State::UnexpectedReply)
        return;
    ++replies;
    if (byte != FlashProtocol::releaseByte)
        return;
    if (currentState != State::AwaitingReply || !inTime) {
        currentState = State::UnexpectedReply;
        return;
    }
    if (frames > 0)
        ++confirmed;
    // Once the send position has passed the last image byte, the end marker is due.
    currentState = position > imageLength ? State::Finished : State::FrameDue;
}

FlashTransfer::Frame FlashTransfer::takeFrame()
{
    if (currentState != State::FrameDue)
        return Frame {};
    const Frame frame = buildFrame(image, position);
    position += FlashProtocol::frameDataSize;
    ++frames;
    currentState = State::AwaitingReply;
    return frame;
}
