/*
 * Windows half of readRegularFile(): it turns the UTF-8 path into UTF-16 and opens the file with
 * CreateFileW. It refuses anything that is not a disk file or is over the limit, then reads the
 * rest in 64 KB blocks. Handle closes the file on every return, and openFailure() maps a failed
 * open's error code to a status.
 */
#include "regularfile.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <vector>

namespace HexFile {

namespace {

// Closes the handle on every way out.
class Handle
{
public:
    explicit Handle(HANDLE handle)
        : handle(handle)
    { }
    ~Handle()
    {
        // A failed CreateFileW yields INVALID_HANDLE_VALUE, so there is nothing to close in that
        // case.
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    HANDLE get() const { return handle; }

private:
    HANDLE handle;
};

// Converts with two calls, one for the length and one to fill. Invalid UTF-8 or an empty path
// gives an empty string, which readRegularFile reports as NotFound.
std::wstring widePath(const std::string &path)
{
    if (path.empty())
        return std::wstring();
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(),
                                           static_cast<int>(path.size()), nullptr, 0);
    if (length <= 0)
        return std::wstring();
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()),
                        &wide[0], length);
    return wide;
}

RegularFileStatus openFailure(DWORD error)
{
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
        return RegularFileStatus::NotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return RegularFileStatus::NoPermission;
    // Every instance of a named pipe is busy, so the name is a pipe, not a file.
    case ERROR_PIPE_BUSY:
        return RegularFileStatus::NotRegular;
    default:
        return RegularFileStatus::Failed;
    }
}

} // namespace

RegularFileStatus readRegularFile(const std::string &path, std::size_t limit, std::string &contents)
{
    contents.clear();
    const std::wstring name = widePath(path);
    if (name.empty())
        return RegularFileStatus::NotFound;

    // Without FILE_FLAG_BACKUP_SEMANTICS a directory cannot be opened; a pipe or device opens
    // without waiting and is told apart by its type below, before anything is read.
    const Handle file(CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        // Saved before GetFileAttributesW runs, since that call can replace the last error.
        const DWORD error = GetLastError();
        // A directory answers "access denied"; say what it is.
        const DWORD attributes = GetFileAttributesW(name.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            return RegularFileStatus::NotRegular;
        return openFailure(error);
    }
    // Only files on disk report FILE_TYPE_DISK. Serial ports, consoles and pipes report other
    // types and are refused before anything is read.
    if (GetFileType(file.get()) != FILE_TYPE_DISK)
        return RegularFileStatus::NotRegular;

    LARGE_INTEGER size;
    if (!GetFileSizeEx(file.get(), &size))
        return RegularFileStatus::Failed;
    // Checked before reading so an oversize file costs no memory; the loop checks again in case
    // the file grows.
    if (size.QuadPart < 0 || static_cast<unsigned long long>(size.QuadPart) > limit)
        return RegularFileStatus::TooLarge;

    contents.reserve(static_cast<std::size_t>(size.QuadPart));
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got,
                      nullptr)) {
            contents.clear();
            return RegularFileStatus::Failed;
        }
        // A successful read of zero bytes means the end of the file.
        if (got == 0)
            break;
        if (contents.size() + got > limit) {
            contents.clear();
            return RegularFileStatus::TooLarge;
        }
        contents.append(buffer.data(), got);
    }
    return RegularFileStatus::Read;
}

} // namespace HexFile
