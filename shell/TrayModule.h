#pragma once
// The interface between the shell and the tray module, marlox-tray.so: the GTK 3 icon built as
// a shared object beside the executable, so that only a run that shows the icon loads GTK and
// the X libraries (about forty shared objects and 8 MiB of resident memory). The shell loads
// it with dlopen (CSystemTray.cpp) when an interactive run has a display; a service, or a run
// in a terminal without one, never maps it.
//
// Plain C types only: the module depends on nothing of the server but this header, and the
// server reaches the module through the one exported function below. Everything is called on
// the main loop's thread.

#ifdef __cplusplus
extern "C" {
#endif

// What the server gives the icon. The pointers stay valid for the life of the process.
struct marlox_tray_host {
    int trace_enabled;                  // non-zero when trace lines are written (MARLOX_TRACE)
    void (*trace)(const char* line);    // writes one trace line (given with its "\n")
    void (*open_administration)(void);  // "Server settings..." and the double click
    void (*request_stop)(void);         // "Shutdown Server"
    // The display went away with the desktop session: writes the settings back and ends the
    // process (never returns; the display code cannot go on).
    void (*end_session)(void);
};

// What the icon gives back: its operations, valid until destroy returns.
struct marlox_tray {
    // A descriptor that becomes readable when display events arrive (the main loop waits on it
    // beside its stop event), or -1.
    int (*event_descriptor)(void);
    // Runs the display events that are waiting (bounded), without blocking.
    void (*pump)(void);
    // Removes the icon and closes the menu; the operations are not called again.
    void (*destroy)(void);
};

// The one symbol the module exports: opens the display named by DISPLAY and adds the icon.
// Null (nothing shown, nothing printed) when the display cannot be opened; once the icon
// exists, a second call returns it again. The name carries the interface's version, raised
// whenever either structure above changes, so that a module left over from another build is
// refused by dlsym rather than called with the wrong layout.
#define MARLOX_TRAY_CREATE_SYMBOL "marlox_tray_create_v1"
typedef const struct marlox_tray* (*marlox_tray_create_fn)(const struct marlox_tray_host* host);

#ifdef __cplusplus
}
#endif
