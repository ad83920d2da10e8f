#pragma once
// Xlib plumbing shared by the X11 capturers: one connection per adapter object, and a trap that
// turns the X errors of a few calls into values instead of the default handler's exit.
#include <X11/Xlib.h>
// X.h names a constant CursorShape; our pointer shape type has that name.
#undef CursorShape

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vz::capture::x11 {

// XInitThreads() and the process-wide error handler, once per process.
void init_xlib();

struct DisplayCloser {
    void operator()(Display* d) const {
        if (d) XCloseDisplay(d);
    }
};
using Connection = std::unique_ptr<Display, DisplayCloser>;

// Opens a new connection to $DISPLAY; the text is the reason when that fails.
std::optional<Connection> open_connection(std::string* error);

// While alive, X errors caused on this thread by requests on `display` are recorded here
// instead of being reported to the process-wide handler.
class ErrorTrap {
  public:
    explicit ErrorTrap(Display* display);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    // Waits for the server to answer every request so far, then tells whether one failed.
    bool failed_after_sync();
    bool failed() const { return error_code_ != 0; }
    int error_code() const { return error_code_; }
    std::string error_text() const;

  private:
    friend int trap_handler(Display*, XErrorEvent*);
    Display* display_;
    ErrorTrap* outer_;
    int error_code_ = 0;
};

std::string error_text(Display* display, int code);

// A property of `window` as 32-bit items (Window, CARDINAL, ATOM lists), at most `max_items`.
std::optional<std::vector<unsigned long>> get_cardinals(Display* d, Window w, Atom property,
                                                        Atom type, long max_items);
// A text property in UTF-8 (UTF8_STRING kept as is, STRING read as Latin-1, other encodings through
// Xlib's converter), at most `max_bytes` bytes.
std::optional<std::string> get_text(Display* d, Window w, Atom property, long max_bytes);

}  // namespace vz::capture::x11
