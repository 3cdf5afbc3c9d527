#pragma once
// The notification-area icon of the interactive server: a GTK 3 status icon, which docks in
// any system tray that speaks the freedesktop tray protocol (XEmbed), with the tip
// "Marlox Server (Beta)" and a two-item menu: "Server settings..." (the default item, shown
// in bold; opens the administration page in the browser) and "Shutdown Server" (asks the
// server to stop). A double click with the left button opens the administration page.
//
// Threads: everything here runs on the main loop's thread; GTK is never touched by any other
// thread. The icon exists only when the build found GTK 3 and the process has a display; any
// failure leaves the server without an icon and prints nothing (GLib's own messages become
// trace lines).

#include <string>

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

    // Opens the display and adds the icon. False (and nothing shown) when the build has no
    // GTK, neither DISPLAY nor WAYLAND_DISPLAY is set, or the display cannot be opened.
    static bool Create(const Actions& actions);
    // Removes the icon and closes the menu. Safe when Create failed or never ran.
    static void Destroy();

    // Runs the GTK events that are waiting (bounded), without blocking.
    void Pump();
    // A descriptor that becomes readable when display events arrive (the main loop waits on
    // it beside its stop event), or -1.
    int EventDescriptor() const;

    // The texts shown (for the traces and the tests).
    static const char kTipText[];
    static const char kSettingsLabel[];
    static const char kShutdownLabel[];

    CSystemTray(const CSystemTray&) = delete;
    CSystemTray& operator=(const CSystemTray&) = delete;
    ~CSystemTray();

    // The GTK objects (opaque outside CSystemTray.cpp).
    struct Impl;

private:
    CSystemTray() = default;
    Impl* impl_ = nullptr;  // owned; GTK objects live inside
};

}  // namespace marlox
