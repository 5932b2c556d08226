#include "flashtransfer.h"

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

void FlashTransfer::takeReply(unsigned char byte)
{
    if (currentState != State::AwaitingReply)
        return;
    ++replies;
    if (byte != FlashProtocol::releaseByte)
        return;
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
