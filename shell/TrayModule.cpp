// The tray module, marlox-tray.so (see TrayModule.h): the notification-area icon of the
// interactive server as a GTK 3 status icon, which docks in any system tray that speaks the
// freedesktop tray protocol (XEmbed), with the tip "Marlox Server (Beta)" and a two-item menu:
// "Server settings..." (the default item, shown in bold; opens the administration page in the
// browser) and "Shutdown Server" (asks the server to stop). A double click with the left button
// opens the administration page.
//
// Threads: everything here runs on the main loop's thread; GTK is never touched by any other
// thread. Any failure leaves the server without an icon and prints nothing (GLib's own
// messages become trace lines).

#include "shell/TrayModule.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

// GtkStatusIcon and gtk_menu_popup are deprecated in GTK 3 in favour of desktop-specific
// panels; they are still the one interface that reaches every freedesktop (XEmbed) tray.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

// The program's icon (shell/resources/marlox-server.png), compiled in by the build.
extern "C" const unsigned char marlox_tray_icon_png[];
extern "C" const size_t marlox_tray_icon_png_size;

namespace {

const char kTipText[] = "Marlox Server (Beta)";
// GTK mnemonics: the underscore marks the access key ("t" and "d").
const char kSettingsLabel[] = "Server se_ttings...";
const char kShutdownLabel[] = "Shut_down Server";

// The icon's GTK objects; created and destroyed on the main loop's thread.
struct TrayIcon {
    GtkStatusIcon* icon = nullptr;  // one reference, ours
    GtkWidget* menu = nullptr;      // one reference, ours (sunk)
    int descriptor = -1;            // the X connection; owned by GDK
};

const marlox_tray_host* g_host = nullptr;  // the server's; valid for the life of the process
TrayIcon* g_icon = nullptr;                // owned; null until the icon exists
bool g_gtkReady = false;

// A trace line through the server (cut at 4 KiB, as the server's own trace lines are).
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Trace(const char* format, ...) {
    if (g_host == nullptr || g_host->trace_enabled == 0 || g_host->trace == nullptr)
        return;
    char line[4096];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    if (n > 0)
        g_host->trace(line);
}

// Xlib calls this on a broken connection (the X server ended with the desktop session), on
// the main loop's thread, and ends the process when it returns; GDK's own handler would end
// it at once with status 1 and without writing the settings back. Xlib cannot go on with the
// connection (a call that waits for the server would wait forever), so this ends the server
// as the end of the session does: settings written back, exit status 0.
int OnDisplayLost(Display*) {
    Trace("the display connection was lost: the server stops with the desktop session\n");
    if (g_host != nullptr && g_host->end_session != nullptr)
        g_host->end_session();
    return 0;
}

// GLib and GTK warnings (an accessibility bus that is missing, a theme that is not
// installed) are not the server's reports: they become trace lines.
GLogWriterOutput TraceGLibMessage(GLogLevelFlags, const GLogField* fields, gsize count, gpointer) {
    const char* domain = "GLib";
    std::string message;
    for (gsize i = 0; i < count; ++i) {
        const char* value = static_cast<const char*>(fields[i].value);
        if (value == nullptr)
            continue;
        if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].length < 0)
            domain = value;
        else if (std::strcmp(fields[i].key, "MESSAGE") == 0)
            message =
                fields[i].length < 0 ? std::string(value) : std::string(value, static_cast<size_t>(fields[i].length));
    }
    Trace("%s: %s\n", domain, message.c_str());
    return G_LOG_WRITER_HANDLED;
}

bool InitGtk() {
    if (g_gtkReady)
        return true;
    // Once per process (GLib refuses a second writer).
    static const bool writerSet = [] {
        g_log_set_writer_func(TraceGLibMessage, nullptr, nullptr);
        return true;
    }();
    (void)writerSet;
    // GTK would otherwise switch the whole process to the user's locale, and with it the
    // number formats of every printf and strtod (config.ini, traces).
    gtk_disable_setlocale();
    // The status icon is an X11 client (on Wayland it goes through Xwayland's DISPLAY).
    gdk_set_allowed_backends("x11");
    g_gtkReady = gtk_init_check(nullptr, nullptr) != FALSE;
    return g_gtkReady;
}

GdkPixbuf* LoadProgramIcon() {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr)
        return nullptr;
    GdkPixbuf* pixbuf = nullptr;
    if (gdk_pixbuf_loader_write(loader, marlox_tray_icon_png, marlox_tray_icon_png_size, nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        if (pixbuf != nullptr)
            g_object_ref(pixbuf);
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return pixbuf;
}

void OpenAdministration() {
    if (g_host->open_administration != nullptr)
        g_host->open_administration();
}

void OnSettingsActivated(GtkMenuItem*, gpointer) { OpenAdministration(); }

void OnShutdownActivated(GtkMenuItem*, gpointer) {
    if (g_host->request_stop != nullptr)
        g_host->request_stop();
}

// The texts the menu shows, as displayed (without mnemonic marks or markup).
std::string ShownLabels(GtkWidget* menu) {
    std::string labels;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* item = children; item != nullptr; item = item->next) {
        GtkWidget* label = gtk_bin_get_child(GTK_BIN(item->data));
        if (!labels.empty())
            labels += " | ";
        if (label != nullptr && GTK_IS_LABEL(label))
            labels += gtk_label_get_text(GTK_LABEL(label));
    }
    g_list_free(children);
    return labels;
}

void OnPopupMenu(GtkStatusIcon* icon, guint button, guint activateTime, gpointer data) {
    auto* tray = static_cast<TrayIcon*>(data);
    if (g_host->trace_enabled != 0)
        Trace("tray menu shown: %s\n", ShownLabels(tray->menu).c_str());
    gtk_menu_popup(GTK_MENU(tray->menu), nullptr, nullptr, gtk_status_icon_position_menu, icon, button, activateTime);
}

gboolean OnButtonPress(GtkStatusIcon*, GdkEventButton* event, gpointer) {
    // A double click of the left button runs the default item.
    if (event->type == GDK_2BUTTON_PRESS && event->button == 1) {
        Trace("tray icon double-clicked\n");
        OpenAdministration();
        return TRUE;
    }
    return FALSE;
}

void OnEmbeddedChanged(GObject* icon, GParamSpec*, gpointer) {
    Trace("tray icon %s\n", gtk_status_icon_is_embedded(GTK_STATUS_ICON(icon)) ? "docked" : "not docked");
}

void Pump() {
    // Bounded, so that a flood of display events cannot hold the main loop.
    for (int i = 0; i < 256 && gtk_events_pending(); ++i)
        gtk_main_iteration_do(FALSE);
}

int EventDescriptor() { return g_icon != nullptr ? g_icon->descriptor : -1; }

void Destroy() {
    TrayIcon* tray = g_icon;
    g_icon = nullptr;
    if (tray == nullptr)
        return;
    if (tray->menu != nullptr) {
        gtk_widget_destroy(tray->menu);
        g_object_unref(tray->menu);
    }
    if (tray->icon != nullptr) {
        gtk_status_icon_set_visible(tray->icon, FALSE);
        g_object_unref(tray->icon);
    }
    // Let the tray see the icon go before the process ends.
    for (int i = 0; i < 64 && gtk_events_pending(); ++i)
        gtk_main_iteration_do(FALSE);
    if (GdkDisplay* display = gdk_display_get_default())
        gdk_display_flush(display);
    delete tray;
}

const marlox_tray kOperations{&EventDescriptor, &Pump, &Destroy};

}  // namespace

static_assert(std::string_view(MARLOX_TRAY_CREATE_SYMBOL) == "marlox_tray_create_v1",
              "the exported function is named after the interface's version");

extern "C" __attribute__((visibility("default"))) const marlox_tray* marlox_tray_create_v1(
    const marlox_tray_host* host) {
    if (host == nullptr)
        return nullptr;
    if (g_icon != nullptr)
        return &kOperations;
    g_host = host;
    if (!InitGtk())
        return nullptr;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display))
        return nullptr;
    GdkPixbuf* pixbuf = LoadProgramIcon();
    if (pixbuf == nullptr)
        return nullptr;

    auto* tray = new TrayIcon;
    tray->descriptor = ConnectionNumber(gdk_x11_display_get_xdisplay(display));
    XSetIOErrorHandler(OnDisplayLost);

    tray->menu = gtk_menu_new();
    g_object_ref_sink(tray->menu);
    GtkWidget* settings = gtk_menu_item_new_with_mnemonic(kSettingsLabel);
    // The default item is shown in bold, as menus show their default item.
    if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(settings)); label != nullptr && GTK_IS_LABEL(label)) {
        const std::string markup = std::string("<b>") + kSettingsLabel + "</b>";
        gtk_label_set_markup_with_mnemonic(GTK_LABEL(label), markup.c_str());
    }
    g_signal_connect(settings, "activate", G_CALLBACK(OnSettingsActivated), nullptr);
    GtkWidget* shutdown = gtk_menu_item_new_with_mnemonic(kShutdownLabel);
    g_signal_connect(shutdown, "activate", G_CALLBACK(OnShutdownActivated), nullptr);
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), settings);
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), shutdown);
    gtk_widget_show_all(tray->menu);

    // Not docked until a tray takes it; GTK docks it by itself whenever a tray appears (also
    // after the panel restarts).
    tray->icon = gtk_status_icon_new_from_pixbuf(pixbuf);
    g_object_unref(pixbuf);
    gtk_status_icon_set_name(tray->icon, "marlox-server");
    gtk_status_icon_set_title(tray->icon, "Marlox Server");
    gtk_status_icon_set_tooltip_text(tray->icon, kTipText);
    g_signal_connect(tray->icon, "popup-menu", G_CALLBACK(OnPopupMenu), tray);
    g_signal_connect(tray->icon, "button-press-event", G_CALLBACK(OnButtonPress), nullptr);
    g_signal_connect(tray->icon, "notify::embedded", G_CALLBACK(OnEmbeddedChanged), nullptr);
    gtk_status_icon_set_visible(tray->icon, TRUE);

    g_icon = tray;
    Pump();
    return &kOperations;
}
