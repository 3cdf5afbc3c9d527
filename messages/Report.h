#pragma once
// Reports (always written) and trace lines (written only when tracing is on).

#include <cstdarg>

namespace marlox {

// Destinations of a report (a bit set).
enum ReportDestination : unsigned {
    REPORT_CONSOLE = 1,
    REPORT_EVENTLOG = 2,
    REPORT_SYSTEM_TEXT = 4,  // not a destination: the argument is an errno whose text is reported
};

// Formats (at most 64 KiB, longer texts are cut), appends "\n" and writes the text to standard
// output in one write. A null format or an empty text reports nothing and returns 1.
int ReportError(const char* format, ...) __attribute__((format(printf, 1, 2)));
int ReportErrorEx(unsigned destinations, const char* format, ...) __attribute__((format(printf, 2, 3)));
int ReportErrorV(unsigned destinations, const char* format, va_list args);
// REPORT_SYSTEM_TEXT form: reports the system's text of errno value code, with its line feed.
int ReportSystemError(unsigned destinations, int code);

// Reports message number of catalog (CoreCatalog or HttpCatalog) with its printf arguments;
// an out-of-range number or an empty text prints nothing.
class CMessageCatalog;
int ReportMessage(const CMessageCatalog& catalog, int number, ...);

// Writes text to the event-log destination (syslog, ident "DravoFTP", facility daemon,
// priority err). Returns 0.
int ReportToEventLog(const char* text);

// Tracing is on when the environment variable MARLOX_TRACE is set to a non-empty value other
// than "0"; it is read once at start. The check is a load of one global flag.
extern bool g_traceEnabled;
void InitTrace();
void TraceV(const char* format, va_list args);
void TraceWrite(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace marlox

// Trace lines cost one predictable branch when tracing is off: the arguments are not evaluated.
#define MX_TRACE(...)                                      \
    do {                                                   \
        if (__builtin_expect(::marlox::g_traceEnabled, 0)) \
            ::marlox::TraceWrite(__VA_ARGS__);             \
    } while (0)
