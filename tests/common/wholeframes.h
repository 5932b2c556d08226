#ifndef KORVIX_TESTS_WHOLEFRAMES_H
#define KORVIX_TESTS_WHOLEFRAMES_H

#include <string>

// After a run that was stopped, a device must have received the write command and then whole
// frames only: a frame cut short leaves its boot loader waiting inside it. Returns how many
// whole frames followed the command, or -1 when the command is missing or the last frame was
// cut short.
inline int wholeFramesAfterCommand(const std::string &received)
{
    const std::string command = "@h#####;";
    const std::size_t frameSize = 66;
    const std::size_t at = received.find(command);
    if (at == std::string::npos)
        return -1;
    const std::size_t frameBytes = received.size() - at - command.size();
    if (frameBytes % frameSize != 0)
        return -1;
    return int(frameBytes / frameSize);
}

#endif // KORVIX_TESTS_WHOLEFRAMES_H
