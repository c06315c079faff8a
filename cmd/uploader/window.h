// The window face of vortanexa-uploader: the App bound to the desktop shell
// (platform/shell/webview.h) with the window settings of the product, the same on
// every system. The entries (main.cc, main_win32.cc) call it when the
// program starts without a command.
//
// Thread contract: called once, on the main thread, which becomes the
// shell's UI thread.
#ifndef VORTANEXA_CMD_UPLOADER_WINDOW_H_
#define VORTANEXA_CMD_UPLOADER_WINDOW_H_

#include <functional>
#include <string>

namespace vx {

inline constexpr const char* kWindowTitle = "Vortanexa - Envio de XMLs";
inline constexpr int kWindowWidth = 500;
// The installed name of the program, its desktop entry and its icon
// (packaging/linux/vortanexa-uploader.desktop).
inline constexpr const char* kAppId = "vortanexa-uploader";
inline constexpr int kWindowHeight = 650;

// Opens the window and runs it until it is closed, then ends the process at
// once with status 0, together with any run in progress (no destructor
// runs). When the window cannot open, `report` gets the message and the
// process ends with status 1. Never returns.
[[noreturn]] void RunAppWindow(bool automation,
                               const std::function<void(const std::string&)>& report);

}  // namespace vx

#endif  // VORTANEXA_CMD_UPLOADER_WINDOW_H_
