// Controls of the host stand-ins (libLumoHostDevice). None of this exists on a
// device: the plugin reaches it only through PlatformSeams.h, tests call it
// directly.
#pragma once

#include <android/native_window.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Sets a system property; a null value clears it. Thread-safe.
void HostDevice_SetProperty(const char* name, const char* value);

// The host folder that stands for the device's shared storage
// "/storage/emulated/0". Null restores the device path as it stands.
void HostDevice_SetStorageRoot(const char* dir);

// The package whose own folder "Android/data/<package>" scoped storage lets
// the app create.
#define HOST_DEVICE_DEFAULT_PACKAGE "com.lumo.mrchost"

// Scoped storage, as from Android 11 for an app without all-files access:
// with a package, no new entry may be made at the root of the storage but the
// standard folders (Android, DCIM, Documents, Download, Pictures, ...), and
// inside "Android/data" only the package's own folder; entries that exist
// already stay usable. A device path that would make a refused entry
// resolves to a host path under a folder that does not exist, so every
// open, create or make-folder of it fails (ENOENT). Null turns the mode off
// (an older device, or all-files access). On from the start, with
// HOST_DEVICE_DEFAULT_PACKAGE.
void HostDevice_SetScopedStorage(const char* package);

// Maps a device path to the host path it is opened under. Writes at most
// outSize bytes (terminated) and returns out.
const char* HostDevice_ResolvePath(const char* devicePath, char* out, size_t outSize);

// The X11 window id behind a window made by ANativeWindow_fromSurface.
unsigned long HostDevice_WindowHandle(const ANativeWindow* window);

// Number of windows made by ANativeWindow_fromSurface and not yet freed.
int HostDevice_LiveWindowCount(void);

// What the stand-in does when the plugin breaks a rule the device enforces
// (a window used after its surface was destroyed); by default it prints the
// rule and aborts, as the device's runtime would. Any thread.
typedef void (*HostDevice_ViolationHandler)(const char* what);
void HostDevice_SetViolationHandler(HostDevice_ViolationHandler handler);

// The host's surface on X11 window `xid` is destroyed and its callback has
// returned: every window made on it is abandoned. An EGL window surface still
// alive on it is a violation now, and any later use of those windows
// (ANativeWindow_acquire, or handing one to EGL) is one then. Releasing a
// reference stays allowed.
void HostDevice_AbandonWindows(unsigned long xid);

// Reported by a host that watches EGL (it wraps these EGL calls): window
// surfaces made on X11 window `xid`, destroyed, and made current on the
// calling thread (null for none; eglReleaseThread counts as none).
void HostDevice_EglWindowSurfaceCreated(void* surface, unsigned long xid);
void HostDevice_EglSurfaceDestroyed(void* surface);
void HostDevice_EglMadeCurrent(void* draw, void* read);

#ifdef __cplusplus
}
#endif
