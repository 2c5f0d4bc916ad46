// The compositor's remote-desktop service on the session bus, for the session handle and
// the clipboard bridge that works through its sessions. Constants without destructors:
// filters read them on GDBus's worker thread, which may still run while a process that
// ends by exit() destroys its statics.
#pragma once

namespace qv {

inline constexpr const char* kRemoteDesktopName = "org.gnome.Mutter.RemoteDesktop";
inline constexpr const char* kRemoteDesktopPath = "/org/gnome/Mutter/RemoteDesktop";
inline constexpr const char* kRemoteDesktopInterface = "org.gnome.Mutter.RemoteDesktop";
inline constexpr const char* kRemoteDesktopSessionInterface =
    "org.gnome.Mutter.RemoteDesktop.Session";

}  // namespace qv
