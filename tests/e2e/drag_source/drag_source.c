// A second program for the end-to-end tests: a small GTK window that offers one file as a drag source,
// and a pointer driven through XTest, so that a real drag enters, leaves and drops onto the program's
// window. Commands come one per line on standard input; each answers one line on standard output:
//   ready                 (printed once the window is shown)
//   enter X Y   -> entered  press on the source and drag to (X, Y) on the screen
//   move X Y    -> moved    drag on to (X, Y)
//   home        -> home     drag back over the source window (outside the program's window)
//   drop        -> dropped  release the button where the pointer is
// Usage: drag_source FILE_URI WINDOW_X WINDOW_Y
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char* g_uri;
static int g_x, g_y;

static void on_data_get(GtkWidget* w, GdkDragContext* c, GtkSelectionData* data, guint info, guint time,
                        gpointer u) {
    (void)w;
    (void)c;
    (void)info;
    (void)time;
    (void)u;
    gchar* uris[] = {(gchar*)g_uri, NULL};
    gtk_selection_data_set_uris(data, uris);
}

static Display* display(void) {
    return GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
}

// Moves the pointer in small steps so that GTK sees motion all along the way.
static void glide(int from_x, int from_y, int to_x, int to_y) {
    for (int i = 1; i <= 20; ++i) {
        XTestFakeMotionEvent(display(), -1, from_x + (to_x - from_x) * i / 20,
                             from_y + (to_y - from_y) * i / 20, 0);
        XFlush(display());
        for (int k = 0; k < 5; ++k) {
            g_usleep(10000);
            while (gtk_events_pending())
                gtk_main_iteration();
        }
    }
}

static int cur_x;
static int cur_y;

static gboolean on_stdin(GIOChannel* ch, GIOCondition cond, gpointer u) {
    (void)cond;
    (void)u;
    gchar* line = NULL;
    if (g_io_channel_read_line(ch, &line, NULL, NULL, NULL) != G_IO_STATUS_NORMAL) {
        gtk_main_quit();
        return FALSE;
    }
    int x = 0, y = 0;
    const char* answer = "unknown";
    int home_x = g_x + 60, home_y = g_y + 60;
    if (sscanf(line, "enter %d %d", &x, &y) == 2) {
        XTestFakeMotionEvent(display(), -1, home_x, home_y, 0);
        XTestFakeButtonEvent(display(), 1, True, 0);
        XFlush(display());
        glide(home_x, home_y, home_x - 30, home_y);
        glide(home_x - 30, home_y, x, y);
        cur_x = x, cur_y = y;
        answer = "entered";
    } else if (sscanf(line, "move %d %d", &x, &y) == 2) {
        glide(cur_x, cur_y, x, y);
        cur_x = x, cur_y = y;
        answer = "moved";
    } else if (strncmp(line, "home", 4) == 0) {
        glide(cur_x, cur_y, home_x, home_y);
        cur_x = home_x, cur_y = home_y;
        answer = "home";
    } else if (strncmp(line, "drop", 4) == 0) {
        XTestFakeButtonEvent(display(), 1, False, 0);
        XFlush(display());
        answer = "dropped";
    }
    g_free(line);
    printf("%s\n", answer);
    fflush(stdout);
    return TRUE;
}

static gboolean announce(GtkWidget* w, GdkEvent* e, gpointer u) {
    (void)w;
    (void)e;
    (void)u;
    printf("ready\n");
    fflush(stdout);
    return FALSE;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: drag_source FILE_URI WINDOW_X WINDOW_Y\n");
        return 2;
    }
    gtk_init(&argc, &argv);
    g_uri = argv[1];
    g_x = atoi(argv[2]);
    g_y = atoi(argv[3]);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 120, 120);
    gtk_window_move(GTK_WINDOW(window), g_x, g_y);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window), box);
    gtk_container_add(GTK_CONTAINER(box), gtk_label_new("file"));
    GtkTargetEntry target = {(gchar*)"text/uri-list", 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(on_data_get), NULL);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    g_signal_connect(window, "map-event", G_CALLBACK(announce), NULL);
    GIOChannel* in = g_io_channel_unix_new(0);
    g_io_add_watch(in, G_IO_IN | G_IO_HUP, on_stdin, NULL);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
