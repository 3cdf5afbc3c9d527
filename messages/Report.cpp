/*
 * Turns printf-style arguments, catalog messages and errno values into text for standard output or
 * syslog. The variadic report functions format through ReportErrorV, and its result, like the
 * errno text, goes out through Deliver. Trace lines skip Deliver and go straight to standard
 * output. The trace flag starts false, so MX_TRACE writes nothing until InitTrace has found the
 * variable set.
 */
#include "messages/Report.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "messages/MessageCatalog.h"

namespace marlox {

bool g_traceEnabled = false;

namespace {

constexpr size_t kMaxReport = size_t{64} * 1024;

// One write per text so that concurrent reports interleave only between texts. A failed
// console write is ignored.
void WriteStdout(const char* text, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(STDOUT_FILENO, text, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // After a short write the loop goes on with the unwritten tail, so another thread's text
        // can land in between.
        text += n;
        length -= static_cast<size_t>(n);
    }
}

// The console comes first, so a failing event log does not suppress the console text. Text must
// end in a null as well as have the right length, because the event log ignores length.
int Deliver(unsigned destinations, const char* text, size_t length) {
    if (destinations & REPORT_CONSOLE)
        WriteStdout(text, length);
    if (destinations & REPORT_EVENTLOG) {
        int result = ReportToEventLog(text);
        if (result != 0)
            return result;
    }
    return 0;
}

unsigned WithDefaults(unsigned destinations) {
    // Only the two real destinations count here: REPORT_SYSTEM_TEXT alone (4) becomes 5 and still
    // reaches the console.
    if ((destinations & (REPORT_CONSOLE | REPORT_EVENTLOG)) == 0)
        destinations |= REPORT_CONSOLE;
    return destinations;
}

}  // namespace

int ReportErrorV(unsigned destinations, const char* format, va_list args) {
    destinations = WithDefaults(destinations);
    if (format == nullptr)
        return 1;
    // The text is cut at 64 KiB - 2 bytes so that the line feed always fits.
    std::string text(kMaxReport, '\0');
    int n = std::vsnprintf(text.data(), kMaxReport - 1, format, args);
    if (n <= 0)
        return 1;
    // vsnprintf returns the length the whole text would have had, so a cut text needs the clamp:
    // for n = 70000 the string keeps 65534 bytes, plus the line feed.
    size_t length = std::min(static_cast<size_t>(n), kMaxReport - 2);
    text.resize(length);
    text.push_back('\n');
    return Deliver(destinations, text.data(), text.size());
}

int ReportErrorEx(unsigned destinations, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = ReportErrorV(destinations, format, args);
    va_end(args);
    return result;
}

int ReportError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = ReportErrorV(0, format, args);
    va_end(args);
    return result;
}

int ReportSystemError(unsigned destinations, int code) {
    destinations = WithDefaults(destinations);
    char buffer[1024];
    // GNU strerror_r returns the text, which may or may not be in buffer.
    const char* text = strerror_r(code, buffer, sizeof(buffer));
    std::string line = text ? text : "";
    line.push_back('\n');
    return Deliver(destinations, line.data(), line.size());
}

int ReportMessage(const CMessageCatalog& catalog, int number, ...) {
    const char* format = catalog.GetMessage(number);
    va_list args;
    va_start(args, number);
    int result = ReportErrorV(0, format, args);
    va_end(args);
    return result;
}

int ReportToEventLog(const char* text) {
    // The static initializer runs openlog once even when threads race here. syslog keeps the ident
    // pointer, which a string literal satisfies.
    static const bool opened = [] {
        openlog("DravoFTP", LOG_PID, LOG_DAEMON);
        return true;
    }();
    (void)opened;
    // The text is passed as an argument, so a percent sign in it is not taken as a conversion.
    syslog(LOG_ERR, "%s", text);
    return 0;
}

void InitTrace() {
    const char* value = std::getenv("MARLOX_TRACE");
    // The whole value is compared, so "0" leaves tracing off while "00" turns it on.
    g_traceEnabled = value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

void TraceV(const char* format, va_list args) {
    char buffer[4096];
    int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
    if (n <= 0)
        return;
    // No line feed is added, so the format must bring its own; a longer line is cut to 4095 bytes
    // and loses it.
    WriteStdout(buffer, std::min(static_cast<size_t>(n), sizeof(buffer) - 1));
}

void TraceWrite(const char* format, ...) {
    va_list args;
    va_start(args, format);
    TraceV(format, args);
    va_end(args);
}

}  // namespace marlox
