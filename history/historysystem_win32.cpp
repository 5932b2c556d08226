// The history on Windows: a handle opened for appending only, and the Application event log.
#include "historysystem.h"

#include <QDir>
#include <QStandardPaths>

#include <windows.h>

namespace {
QString systemError(DWORD error)
{
    wchar_t *text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    QString message = length ? QString::fromWCharArray(text, int(length)).trimmed()
                             : QString("error %1").arg(error);
    LocalFree(text);
    return message;
}
} // namespace

namespace HistorySystem {

QString stateFolder()
{
    // %LOCALAPPDATA%: the history belongs to this machine, not to a roaming profile.
    QString base = qEnvironmentVariable("LOCALAPPDATA");
    if (base.isEmpty())
        base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return QDir::fromNativeSeparators(base) + "/korvix";
}

bool appendLine(const QString &path, const QByteArray &line, QString &error)
{
    const std::wstring name = QDir::toNativeSeparators(path).toStdWString();
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end of the file as one
    // piece, whatever other processes append at the same time.
    HANDLE file = CreateFileW(name.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = QString("%1: %2").arg(path, systemError(GetLastError()));
        return false;
    }
    BY_HANDLE_FILE_INFORMATION information {};
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &information)
        || (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        CloseHandle(file);
        error = QString("%1 is no regular file").arg(path);
        return false;
    }
    DWORD written = 0;
    const BOOL ok = WriteFile(file, line.constData(), DWORD(line.size()), &written, nullptr);
    const DWORD writeError = GetLastError();
    CloseHandle(file);
    if (!ok || written != DWORD(line.size())) {
        error = ok ? QString("%1: the record was written only in part").arg(path)
                   : QString("%1: %2").arg(path, systemError(writeError));
        return false;
    }
    return true;
}

void sendToSystemLog(const char *identifier, const QByteArray &line)
{
    // Without a registered message file the event viewer adds a note that the description is
    // missing, and shows the record as the event's text all the same.
    const std::wstring source = QString::fromLatin1(identifier).toStdWString();
    HANDLE log = RegisterEventSourceW(nullptr, source.c_str());
    if (!log)
        return;
    const std::wstring text = QString::fromUtf8(line).toStdWString();
    const wchar_t *strings[] = { text.c_str() };
    ReportEventW(log, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(log);
}

UsbIdentity usbIdentity(const QString &)
{
    return UsbIdentity(); // korvix-flash fills it from Qt Serial Port's port list
}

} // namespace HistorySystem
