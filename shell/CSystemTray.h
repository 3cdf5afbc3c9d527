#pragma once
// The notification-area icon of the interactive server. The icon itself (GTK 3, a status icon
// with the tip "Marlox Server (Beta)" and the menu "Server settings..." / "Shutdown Server")
// lives in the tray module, marlox-tray.so beside the executable (TrayModule.h); this class
// loads that module when there is a display to show the icon on, so that a service or a run
// in a terminal never maps GTK, GLib or the X libraries.
//
// Threads: everything here runs on the main loop's thread. The icon exists only when the build
// found GTK 3, the process has a display and the module loaded; a missing or unusable module
// is reported once, and the server runs on without an icon, as it does without a display.

#include <string>

struct marlox_tray;

namespace marlox {

class CSystemTray {
public:
    // What the two commands do; the shell gives the browser opener and the stop request.
    struct Actions {
        std::string (*adminUrl)() = nullptr;  // address opened by "Server settings..."
        void (*openUrl)(const std::string& url) = nullptr;
        void (*requestStop)() = nullptr;
        // The display went away with the desktop session: write the settings back and end the
        // process (it must not return to the display code).
        void (*endSession)() = nullptr;
    };

    // The process's one icon. Null until Create succeeded.
    static CSystemTray* Instance();

    // Loads the tray module and adds the icon. False (and nothing shown) when the build has no
    // GTK, neither DISPLAY nor WAYLAND_DISPLAY is set, or the display cannot be opened; false
    // with a report when the module cannot be loaded. The module is never unloaded: GTK keeps
    // threads and registrations that outlive the icon.
    static bool Create(const Actions& actions);
    // Removes the icon and closes the menu. Safe when Create failed or never ran.
    static void Destroy();

    // The file Create loads: marlox-tray.so in the executable's folder (found through
    // /proc/self/exe, so wherever the program is run or installed from); empty in a build
    // without GTK.
    static std::string ModulePath();

    // Runs the display events that are waiting (bounded), without blocking.
    void Pump();
    // A descriptor that becomes readable when display events arrive (the main loop waits on
    // it beside its stop event), or -1.
    int EventDescriptor() const;

    CSystemTray(const CSystemTray&) = delete;
    CSystemTray& operator=(const CSystemTray&) = delete;
    ~CSystemTray();

private:
    CSystemTray() = default;
    const marlox_tray* operations_ = nullptr;  // the module's, valid until destroyed
};

}  // namespace marlox
