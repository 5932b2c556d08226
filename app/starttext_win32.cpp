#include "starttext.h"

#include <string>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace {

// A console is given wide characters, so that any file name shows right whatever its code page;
// a file or pipe gets UTF-8 with Windows' line ends.
bool writeTo(HANDLE handle, const QString &text)
{
    DWORD mode = 0;
    DWORD done = 0;
    if (GetConsoleMode(handle, &mode)) {
        const std::wstring wide = text.toStdWString();
        return WriteConsoleW(handle, wide.data(), DWORD(wide.size()), &done, nullptr) != 0;
    }
    const QByteArray bytes = QString(text).replace('\n', "\r\n").toUtf8();
    return WriteFile(handle, bytes.constData(), DWORD(bytes.size()), &done, nullptr) != 0
        && done == DWORD(bytes.size());
}

// The console of the prompt the program was started from. That prompt does not wait for a GUI
// program and has shown its next prompt by now: the text starts on a line of its own below it.
bool writeToParentConsole(const QString &text)
{
    if (!AttachConsole(ATTACH_PARENT_PROCESS))
        return false;
    const HANDLE console
        = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
    bool written = false;
    if (console != INVALID_HANDLE_VALUE) {
        written = writeTo(console, '\n' + text);
        CloseHandle(console);
    }
    FreeConsole();
    return written;
}

void showText(const QString &text, DWORD standardHandle, UINT icon)
{
    // Redirected by the caller (cmd's "> file", a script's pipe): the text goes there or
    // nowhere, since a reader that left early (`| more`, quit) asked for no message box. A
    // character device may be a console handle handed down that is not ours to write to.
    const HANDLE handle = GetStdHandle(standardHandle);
    const DWORD type
        = handle && handle != INVALID_HANDLE_VALUE ? GetFileType(handle) : FILE_TYPE_UNKNOWN;
    if (type == FILE_TYPE_DISK || type == FILE_TYPE_PIPE) {
        writeTo(handle, text);
        return;
    }
    if (type == FILE_TYPE_CHAR && writeTo(handle, text))
        return;
    if (writeToParentConsole(text))
        return;
    // Started from the Explorer or a shortcut: nowhere to write to.
    const std::wstring wide = text.trimmed().toStdWString();
    MessageBoxW(nullptr, wide.c_str(), L"korvix-fwloader", MB_OK | icon);
}

} // namespace

namespace StartText {

void show(const QString &text)
{
    showText(text, STD_OUTPUT_HANDLE, MB_ICONINFORMATION);
}

void showError(const QString &text)
{
    showText(text, STD_ERROR_HANDLE, MB_ICONWARNING);
}

} // namespace StartText
