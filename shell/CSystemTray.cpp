#include "shell/CSystemTray.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "messages/Report.h"

#ifdef MARLOX_HAVE_GTK
// GtkStatusIcon and gtk_menu_popup are deprecated in GTK 3 in favour of desktop-specific
// panels; they are still the one interface that reaches every freedesktop (XEmbed) tray.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#endif

namespace marlox {

const char CSystemTray::kTipText[] = "Marlox Server (Beta)";
// GTK mnemonics: the underscore marks the access key ("t" and "d").
const char CSystemTray::kSettingsLabel[] = "Server se_ttings...";
const char CSystemTray::kShutdownLabel[] = "Shut_down Server";

namespace {
CSystemTray* g_tray = nullptr;  // owned; created and destroyed on the main loop's thread
}  // namespace

CSystemTray* CSystemTray::Instance() { return g_tray; }

#ifdef MARLOX_HAVE_GTK

// The program's icon (shell/resources/marlox-server.png), compiled in by the build.
extern "C" const unsigned char marlox_tray_icon_png[];
extern "C" const size_t marlox_tray_icon_png_size;

struct CSystemTray::Impl {
    Actions actions;
    GtkStatusIcon* icon = nullptr;  // one reference, ours
    GtkWidget* menu = nullptr;      // one reference, ours (sunk)
    int descriptor = -1;            // the X connection; owned by GDK
};

namespace {

bool g_gtkReady = false;
// What the process does when the display goes away.
void (*g_endSession)() = nullptr;

// Xlib calls this on a broken connection (the X server ended with the desktop session), on
// the main loop's thread, and ends the process when it returns; GDK's own handler would end
// it at once with status 1 and without writing the settings back. Xlib cannot go on with the
// connection (a call that waits for the server would wait forever), so this ends the server
// as the end of the session does: settings written back, exit status 0.
int OnDisplayLost(Display*) {
    MX_TRACE("the display connection was lost: the server stops with the desktop session\n");
    if (g_endSession != nullptr)
        g_endSession();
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
    MX_TRACE("%s: %s\n", domain, message.c_str());
    return G_LOG_WRITER_HANDLED;
}

bool HasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0')
            return true;
    }
    return false;
}

bool InitGtk() {
    if (g_gtkReady)
        return true;
    if (!HasDisplay())
        return false;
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

void OpenAdministration(const CSystemTray::Actions& actions) {
    if (actions.openUrl != nullptr && actions.adminUrl != nullptr)
        actions.openUrl(actions.adminUrl());
}

void OnSettingsActivated(GtkMenuItem*, gpointer data) {
    OpenAdministration(static_cast<CSystemTray::Impl*>(data)->actions);
}

void OnShutdownActivated(GtkMenuItem*, gpointer data) {
    auto* impl = static_cast<CSystemTray::Impl*>(data);
    if (impl->actions.requestStop != nullptr)
        impl->actions.requestStop();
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
    auto* impl = static_cast<CSystemTray::Impl*>(data);
    if (g_traceEnabled)
        MX_TRACE("tray menu shown: %s\n", ShownLabels(impl->menu).c_str());
    gtk_menu_popup(GTK_MENU(impl->menu), nullptr, nullptr, gtk_status_icon_position_menu, icon, button, activateTime);
}

gboolean OnButtonPress(GtkStatusIcon*, GdkEventButton* event, gpointer data) {
    // A double click of the left button runs the default item.
    if (event->type == GDK_2BUTTON_PRESS && event->button == 1) {
        MX_TRACE("tray icon double-clicked\n");
        OpenAdministration(static_cast<CSystemTray::Impl*>(data)->actions);
        return TRUE;
    }
    return FALSE;
}

void OnEmbeddedChanged(GObject* icon, GParamSpec*, gpointer) {
    MX_TRACE("tray icon %s\n", gtk_status_icon_is_embedded(GTK_STATUS_ICON(icon)) ? "docked" : "not docked");
}

}  // namespace

bool CSystemTray::Create(const Actions& actions) {
    if (g_tray != nullptr)
        return true;
    if (!InitGtk())
        return false;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display))
        return false;
    GdkPixbuf* pixbuf = LoadProgramIcon();
    if (pixbuf == nullptr)
        return false;

    auto* impl = new Impl;
    impl->actions = actions;
    impl->descriptor = ConnectionNumber(gdk_x11_display_get_xdisplay(display));
    g_endSession = actions.endSession;
    XSetIOErrorHandler(OnDisplayLost);

    impl->menu = gtk_menu_new();
    g_object_ref_sink(impl->menu);
    GtkWidget* settings = gtk_menu_item_new_with_mnemonic(kSettingsLabel);
    // The default item is shown in bold, as menus show their default item.
    if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(settings)); label != nullptr && GTK_IS_LABEL(label)) {
        const std::string markup = std::string("<b>") + kSettingsLabel + "</b>";
        gtk_label_set_markup_with_mnemonic(GTK_LABEL(label), markup.c_str());
    }
    g_signal_connect(settings, "activate", G_CALLBACK(OnSettingsActivated), impl);
    GtkWidget* shutdown = gtk_menu_item_new_with_mnemonic(kShutdownLabel);
    g_signal_connect(shutdown, "activate", G_CALLBACK(OnShutdownActivated), impl);
    gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), settings);
    gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), shutdown);
    gtk_widget_show_all(impl->menu);

    // Not docked until a tray takes it; GTK docks it by itself whenever a tray appears (also
    // after the panel restarts).
    impl->icon = gtk_status_icon_new_from_pixbuf(pixbuf);
    g_object_unref(pixbuf);
    gtk_status_icon_set_name(impl->icon, "marlox-server");
    gtk_status_icon_set_title(impl->icon, "Marlox Server");
    gtk_status_icon_set_tooltip_text(impl->icon, kTipText);
    g_signal_connect(impl->icon, "popup-menu", G_CALLBACK(OnPopupMenu), impl);
    g_signal_connect(impl->icon, "button-press-event", G_CALLBACK(OnButtonPress), impl);
    g_signal_connect(impl->icon, "notify::embedded", G_CALLBACK(OnEmbeddedChanged), nullptr);
    gtk_status_icon_set_visible(impl->icon, TRUE);

    g_tray = new CSystemTray;
    g_tray->impl_ = impl;
    g_tray->Pump();
    return true;
}

CSystemTray::~CSystemTray() {
    if (impl_ == nullptr)
        return;
    if (impl_->menu != nullptr) {
        gtk_widget_destroy(impl_->menu);
        g_object_unref(impl_->menu);
    }
    if (impl_->icon != nullptr) {
        gtk_status_icon_set_visible(impl_->icon, FALSE);
        g_object_unref(impl_->icon);
    }
    // Let the tray see the icon go before the process ends.
    for (int i = 0; i < 64 && gtk_events_pending(); ++i)
        gtk_main_iteration_do(FALSE);
    if (GdkDisplay* display = gdk_display_get_default())
        gdk_display_flush(display);
    delete impl_;
}

void CSystemTray::Pump() {
    // Bounded, so that a flood of display events cannot hold the main loop.
    for (int i = 0; i < 256 && gtk_events_pending(); ++i)
        gtk_main_iteration_do(FALSE);
}

int CSystemTray::EventDescriptor() const { return impl_ != nullptr ? impl_->descriptor : -1; }

#else  // no GTK in this build: the server runs without an icon

struct CSystemTray::Impl {};

bool CSystemTray::Create(const Actions&) { return false; }
CSystemTray::~CSystemTray() = default;
void CSystemTray::Pump() {}
int CSystemTray::EventDescriptor() const { return -1; }

#endif

void CSystemTray::Destroy() {
    delete g_tray;
    g_tray = nullptr;
}

}  // namespace marlox
