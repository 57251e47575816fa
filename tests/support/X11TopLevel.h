#pragma once

// What a window manager would do to a program's top-level window, for tests
// under Xvfb (which runs none): find it by title, ask it to close, see
// whether it is shown, and keep a picture of it.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qm::testing {

class X11TopLevel {
public:
  X11TopLevel() : display_(XOpenDisplay(nullptr)) {}
  ~X11TopLevel() {
    if (display_ != nullptr) {
      XCloseDisplay(display_);
    }
  }
  X11TopLevel(const X11TopLevel &) = delete;
  X11TopLevel &operator=(const X11TopLevel &) = delete;

  bool connected() const { return display_ != nullptr; }

  // The first window, depth first from the root, with this title.
  std::optional<Window> find(const std::string &title) {
    return search(DefaultRootWindow(display_), title, false);
  }

  // The first such window that is on screen: a toolkit keeps small unmapped
  // windows of the same title (a second start, a link handed over), which are
  // no picture of what a person sees.
  std::optional<Window> findShown(const std::string &title) {
    return search(DefaultRootWindow(display_), title, true);
  }

  bool isShown(Window window) {
    XWindowAttributes attributes;
    XSync(display_, False);
    return XGetWindowAttributes(display_, window, &attributes) != 0 &&
           attributes.map_state == IsViewable;
  }

  // The window manager's close button: WM_DELETE_WINDOW.
  void askToClose(Window window) {
    XEvent event;
    std::memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
  }

  // The window's pixels as a PNG file.
  bool savePng(Window window, const std::string &path) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display_, window, &attributes) == 0) {
      return false;
    }
    XImage *image = XGetImage(display_, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) {
      return false;
    }
    std::vector<guchar> rgb(static_cast<std::size_t>(image->width) * image->height * 3);
    for (int y = 0; y < image->height; ++y) {
      for (int x = 0; x < image->width; ++x) {
        const unsigned long pixel = XGetPixel(image, x, y);
        guchar *out = &rgb[(static_cast<std::size_t>(y) * image->width + x) * 3];
        out[0] = static_cast<guchar>((pixel & image->red_mask) >> 16);
        out[1] = static_cast<guchar>((pixel & image->green_mask) >> 8);
        out[2] = static_cast<guchar>(pixel & image->blue_mask);
      }
    }
    GdkPixbuf *pixbuf =
        gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, image->width,
                                 image->height, image->width * 3, nullptr, nullptr);
    const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr) != 0;
    g_object_unref(pixbuf);
    XDestroyImage(image);
    return saved;
  }

  // WM_CLASS: the instance name and the class, as the desktop matches a
  // desktop entry's StartupWMClass against them.
  std::optional<std::pair<std::string, std::string>> wmClass(Window window) {
    XClassHint hint{};
    if (XGetClassHint(display_, window, &hint) == 0) {
      return std::nullopt;
    }
    std::pair<std::string, std::string> names{hint.res_name != nullptr ? hint.res_name : "",
                                              hint.res_class != nullptr ? hint.res_class : ""};
    XFree(hint.res_name);
    XFree(hint.res_class);
    return names;
  }

  // Whether the window carries an icon (_NET_WM_ICON) for task bars and
  // window switchers.
  bool hasIcon(Window window) {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char *data = nullptr;
    const Atom icon = XInternAtom(display_, "_NET_WM_ICON", False);
    if (XGetWindowProperty(display_, window, icon, 0, 2, False, XA_CARDINAL, &type, &format, &items,
                           &after, &data) != Success) {
      return false;
    }
    const bool present = data != nullptr && items == 2;
    if (data != nullptr) {
      XFree(data);
    }
    return present;
  }

private:
  std::optional<Window> search(Window window, const std::string &title, bool onlyShown) {
    char *name = nullptr;
    if (XFetchName(display_, window, &name) != 0 && name != nullptr) {
      const bool match = title == name;
      XFree(name);
      if (match && (!onlyShown || isShown(window))) {
        return window;
      }
    }
    Window root = 0;
    Window parent = 0;
    Window *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display_, window, &root, &parent, &children, &count) == 0) {
      return std::nullopt;
    }
    std::optional<Window> found;
    for (unsigned i = 0; i < count && !found; ++i) {
      found = search(children[i], title, onlyShown);
    }
    if (children != nullptr) {
      XFree(children);
    }
    return found;
  }

  Display *display_;
};

} // namespace qm::testing
