/* Watches the top-level windows of an X display as a person would see them come and go, and says
 * for each mapped window whether its first drawn frame showed anything but the background colour.
 *
 * Usage: window_watch [--background RRGGBB] [--pid PID]
 *
 * Prints "ready" once it watches, then one line per event, each starting with the wall-clock time
 * in seconds since the epoch (microseconds), so that the lines can be set against other logs:
 *   <t> map <xid> <pid> <title>     the window was mapped (pid 0 when it names none)
 *   <t> frame <xid> blank|painted   its first frame drawn since that map
 *   <t> painted <xid>               the first of its frames, since it was first mapped, that shows
 *                                   more than the background
 *   <t> unmap <xid>                 it left the screen
 *   <t> title <xid> <title>         its title changed while it was mapped
 * A frame is "blank" when every pixel of the window is the background colour (default 01060c,
 * give or take 2 in each channel). Only windows of the given process are reported with --pid.
 * Runs until its standard input closes or the display goes away.
 *
 * Frames are seen through the DAMAGE extension: the first damage report after a map is the
 * client's first drawing into the window, and the window's pixels are read when it arrives. A
 * second frame drawn before they are read makes a blank first frame look painted, never the other
 * way round. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#define MOST_WINDOWS 512

struct watched {
  Window id;
  Damage damage;
  int mapped;
  int frame_due;  /* mapped, its first frame not yet seen */
  int painted;    /* a frame with more than the background was seen */
  int reported;   /* its map was reported (it passed the pid filter) */
};

static struct watched windows[MOST_WINDOWS];
static int window_count = 0;
static unsigned long background = 0x01060c;
static long only_pid = 0;
static Atom net_wm_pid, net_wm_name, utf8_string;

static int ignore_errors(Display* display, XErrorEvent* error) {
  (void)display;
  (void)error;
  return 0; /* windows go away while they are looked at */
}

static double now(void) {
  struct timeval tv;
  gettimeofday(&tv, NULL);
  return (double)tv.tv_sec + (double)tv.tv_usec / 1e6;
}

static struct watched* find(Window id) {
  for (int i = 0; i < window_count; ++i)
    if (windows[i].id == id) return &windows[i];
  return NULL;
}

static long pid_of(Display* display, Window id) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = NULL;
  long pid = 0;
  if (XGetWindowProperty(display, id, net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                         &after, &data) == Success &&
      data != NULL && count == 1 && format == 32)
    pid = (long)*(unsigned long*)data;
  if (data != NULL) XFree(data);
  return pid;
}

/* The title with every line break made a space; "" without one. */
static void title_of(Display* display, Window id, char* out, size_t size) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = NULL;
  out[0] = '\0';
  if (XGetWindowProperty(display, id, net_wm_name, 0, 1024, False, utf8_string, &type, &format,
                         &count, &after, &data) == Success &&
      data != NULL && format == 8) {
    snprintf(out, size, "%.*s", (int)count, (const char*)data);
  } else {
    char* name = NULL;
    if (XFetchName(display, id, &name) && name != NULL) {
      snprintf(out, size, "%s", name);
      XFree(name);
    }
  }
  if (data != NULL) XFree(data);
  for (char* c = out; *c; ++c)
    if (*c == '\n' || *c == '\r') *c = ' ';
}

static int near(unsigned long a, unsigned long b) {
  return labs((long)a - (long)b) <= 2;
}

/* Whether the window shows nothing but the background. -1 when its pixels cannot be read. */
static int blank(Display* display, Window id) {
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(display, id, &attrs) || attrs.map_state != IsViewable) return -1;
  XImage* image = XGetImage(display, id, 0, 0, (unsigned)attrs.width, (unsigned)attrs.height,
                            AllPlanes, ZPixmap);
  if (image == NULL) return -1;
  const unsigned long want_r = (background >> 16) & 0xff, want_g = (background >> 8) & 0xff,
                      want_b = background & 0xff;
  int all = 1;
  for (int y = 0; y < image->height && all; ++y) {
    for (int x = 0; x < image->width; ++x) {
      unsigned long pixel = XGetPixel(image, x, y);
      unsigned long r = (pixel & image->red_mask) >> __builtin_ctzl(image->red_mask);
      unsigned long g = (pixel & image->green_mask) >> __builtin_ctzl(image->green_mask);
      unsigned long b = (pixel & image->blue_mask) >> __builtin_ctzl(image->blue_mask);
      if (!near(r, want_r) || !near(g, want_g) || !near(b, want_b)) {
        all = 0;
        break;
      }
    }
  }
  XDestroyImage(image);
  return all;
}

static void watch(Display* display, Window id) {
  if (find(id) != NULL || window_count == MOST_WINDOWS) return;
  XWindowAttributes attrs;
  if (!XGetWindowAttributes(display, id, &attrs) || attrs.class == InputOnly) return;
  struct watched* w = &windows[window_count++];
  memset(w, 0, sizeof *w);
  w->id = id;
  XSelectInput(display, id, StructureNotifyMask | PropertyChangeMask);
  w->damage = XDamageCreate(display, id, XDamageReportNonEmpty);
  XSync(display, False);
}

static void mapped(Display* display, struct watched* w) {
  if (w->mapped) return;
  w->mapped = 1;
  w->frame_due = 1;
  long pid = pid_of(display, w->id);
  w->reported = only_pid == 0 || pid == only_pid;
  if (!w->reported) return;
  char title[512];
  title_of(display, w->id, title, sizeof title);
  printf("%.6f map 0x%lx %ld %s\n", now(), w->id, pid, title);
  fflush(stdout);
}

static void drawn(Display* display, struct watched* w) {
  if (!w->mapped || (!w->frame_due && w->painted)) return;
  int empty = blank(display, w->id);
  if (empty < 0) return;
  if (w->reported && w->frame_due)
    printf("%.6f frame 0x%lx %s\n", now(), w->id, empty ? "blank" : "painted");
  w->frame_due = 0;
  if (!empty && !w->painted) {
    w->painted = 1;
    if (w->reported) printf("%.6f painted 0x%lx\n", now(), w->id);
  }
  fflush(stdout);
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--background") == 0 && i + 1 < argc) {
      background = strtoul(argv[++i], NULL, 16);
    } else if (strcmp(argv[i], "--pid") == 0 && i + 1 < argc) {
      only_pid = strtol(argv[++i], NULL, 10);
    } else {
      fputs("usage: window_watch [--background RRGGBB] [--pid PID]\n", stderr);
      return 2;
    }
  }
  Display* display = XOpenDisplay(NULL);
  if (display == NULL) {
    fputs("window_watch: cannot open the display\n", stderr);
    return 1;
  }
  int damage_event, damage_error;
  if (!XDamageQueryExtension(display, &damage_event, &damage_error)) {
    fputs("window_watch: the display has no DAMAGE extension\n", stderr);
    return 1;
  }
  XSetErrorHandler(ignore_errors);
  net_wm_pid = XInternAtom(display, "_NET_WM_PID", False);
  net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  utf8_string = XInternAtom(display, "UTF8_STRING", False);
  Window root = DefaultRootWindow(display);
  XSelectInput(display, root, SubstructureNotifyMask);
  /* The windows there already. */
  Window parent, *children = NULL;
  unsigned int count = 0;
  if (XQueryTree(display, root, &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count; ++i) {
      watch(display, children[i]);
      XWindowAttributes attrs;
      struct watched* w = find(children[i]);
      if (w != NULL && XGetWindowAttributes(display, children[i], &attrs) &&
          attrs.map_state == IsViewable)
        mapped(display, w);
    }
    if (children != NULL) XFree(children);
  }
  printf("ready\n");
  fflush(stdout);

  struct pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {0, POLLIN, 0}};
  for (;;) {
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == CreateNotify) {
        watch(display, event.xcreatewindow.window);
        /* Mapped before it was watched: its map came before our selection. */
        XWindowAttributes attrs;
        struct watched* w = find(event.xcreatewindow.window);
        if (w != NULL && XGetWindowAttributes(display, w->id, &attrs) &&
            attrs.map_state != IsUnmapped)
          mapped(display, w);
      } else if (event.type == MapNotify) {
        struct watched* w = find(event.xmap.window);
        if (w != NULL) mapped(display, w);
      } else if (event.type == UnmapNotify) {
        struct watched* w = find(event.xunmap.window);
        if (w != NULL && w->mapped) {
          w->mapped = 0;
          w->frame_due = 0;
          if (w->reported) printf("%.6f unmap 0x%lx\n", now(), w->id);
          fflush(stdout);
        }
      } else if (event.type == DestroyNotify) {
        struct watched* w = find(event.xdestroywindow.window);
        if (w != NULL) {
          if (w->mapped && w->reported) printf("%.6f unmap 0x%lx\n", now(), w->id);
          fflush(stdout);
          *w = windows[--window_count];
        }
      } else if (event.type == PropertyNotify && event.xproperty.atom == net_wm_name) {
        struct watched* w = find(event.xproperty.window);
        if (w != NULL && w->mapped && w->reported) {
          char title[512];
          title_of(display, w->id, title, sizeof title);
          printf("%.6f title 0x%lx %s\n", now(), w->id, title);
          fflush(stdout);
        }
      } else if (event.type == damage_event + XDamageNotify) {
        XDamageNotifyEvent* damage = (XDamageNotifyEvent*)&event;
        XDamageSubtract(display, damage->damage, None, None);
        struct watched* w = find(damage->drawable);
        if (w != NULL) drawn(display, w);
      }
    }
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & (POLLIN | POLLHUP)) {
      char buffer[256];
      if (read(0, buffer, sizeof buffer) <= 0) break;
    }
    if (fds[0].revents & (POLLHUP | POLLERR)) break;
  }
  XCloseDisplay(display);
  return 0;
}
