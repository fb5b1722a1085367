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

#ifdef __cplusplus
}
#endif
